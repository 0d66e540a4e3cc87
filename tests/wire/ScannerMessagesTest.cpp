/*
 * Checks the messages of the scanner link, both as exact bytes and as fields read back. The create
 * functions give a juce::MemoryBlock, which a test compares with bytes written out by hand or
 * wraps in a MemoryInputStream. Reading goes in order on one stream: readType takes the leading
 * type string, then readPlugin, readError or readScanRequest goes on from where it stopped. The
 * streams do not copy their data, so the block or string under them has to outlive them.
 */
#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include "TestSupport.h"


using namespace telvor;

namespace
{
    std::vector<unsigned char> bytesOf (const juce::MemoryBlock& block)
    {
        auto* data = static_cast<const unsigned char*> (block.getData());
        return { data, data + block.getSize() };
    }

    // Builds the expected side by hand: { "ERR", "f" } becomes the six bytes E R R 0 f 0.
    std::vector<unsigned char> bytesOf (std::initializer_list<std::string> zeroTerminatedStrings)
    {
        std::vector<unsigned char> result;

        for (const auto& s : zeroTerminatedStrings)
        {
            result.insert (result.end(), s.begin(), s.end());
            result.push_back (0);
        }

        return result;
    }
}

// Fixed bytes catch a change of layout that a round trip would miss when writer and reader change
// together.
TEST (ScannerMessages, EachMessageIsItsFieldsBackToBack)
{
    juce::PluginDescription plugin;
    plugin.name = juce::String::fromUTF8 ("S\xc3\xbc\xc3\x9f");
    plugin.pluginFormatName = "VST3";
    plugin.manufacturerName = "Maker";
    plugin.version = "1.0";
    plugin.fileOrIdentifier = "/p.vst3";
    plugin.uniqueId = -1;
    plugin.isInstrument = true;
    plugin.category = "";
    // Fields that the link does not carry must not leak into the message.
    plugin.descriptiveName = "not sent";
    plugin.numInputChannels = 7;

    // The id as four bytes, least significant first, the flag as one byte, and the category
    // last, an empty one still ended by its zero byte.
    auto pluginBytes = bytesOf ({ "PLUG", "S\xc3\xbc\xc3\x9f", "VST3", "Maker", "1.0", "/p.vst3" });
    // Added outside bytesOf, which would put a zero after each value. The id -1 gives four 0xff
    // bytes, true gives 0x01, and the last 0x00 is all there is of the empty category.
    pluginBytes.insert (pluginBytes.end(), { 0xff, 0xff, 0xff, 0xff, 0x01, 0x00 });

    // Not valid UTF-8: an exception's what() text is passed on as it is.
    const std::string rawText ("Exception: \xff\xfe bad");

    struct Case { const char* what; juce::MemoryBlock message; std::vector<unsigned char> expected; };

    const Case cases[] =
    {
        { "DONE",                 ScannerMessages::createDone(),  bytesOf ({ "DONE" }) },
        { "QUIT",                 ScannerMessages::createQuit(),  bytesOf ({ "QUIT" }) },
        { "ERR",                  ScannerMessages::createError ("/plugins/x.vst3", "No plugins found in file"),
                                  bytesOf ({ "ERR", "/plugins/x.vst3", "No plugins found in file" }) },
        { "ERR with raw bytes",   ScannerMessages::createError ("f", rawText), bytesOf ({ "ERR", "f", rawText }) },
        { "SCNO",                 ScannerMessages::createScanRequest ("VST3", juce::String::fromUTF8 ("/a b/\xc3\xbc.vst3")),
                                  bytesOf ({ "SCNO", "VST3", "/a b/\xc3\xbc.vst3" }) },
        { "PLUG",                 ScannerMessages::createPlugin (plugin), pluginBytes },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (bytesOf (c.message), c.expected);
    }

    // A DONE message is exactly five bytes.
    EXPECT_EQ (ScannerMessages::createDone().getSize(), 5u);
}

TEST (ScannerMessages, PluginRoundTrip)
{
    juce::PluginDescription d;
    d.name = "Name";
    d.pluginFormatName = "VST3";
    d.manufacturerName = "M";
    d.version = "2";
    d.fileOrIdentifier = "/x.vst3";
    // Four different bytes, so a reader that took them in another order than the writer would
    // return another id.
    d.uniqueId = 0x12345678;
    d.isInstrument = false;
    d.category = "Fx|Delay";

    const auto block = ScannerMessages::createPlugin (d);
    juce::MemoryInputStream in (block, false);
    ASSERT_EQ (ScannerMessages::readType (in), "PLUG");
    const auto read = ScannerMessages::readPlugin (in);

    expectSameLinkFields (read, d);
    // Nothing is left over, so the reader takes exactly what the writer put in, the category's
    // closing zero included.
    EXPECT_TRUE (in.isExhausted());
}

TEST (ScannerMessages, ShortOrUnterminatedInputReadsToTheEnd)
{
    // The explicit lengths keep the zeros inside the literals, where std::string would otherwise
    // stop at the first one. The third row is 5 + 5 + 7 = 17 bytes, so its path ends with the
    // stream.
    struct Case { std::string bytes; const char* type; const char* format; const char* file; };

    const Case cases[] =
    {
        { std::string ("SCNO\0", 5),            "SCNO", "",     ""        },
        { std::string ("SCNO\0VST3\0", 10),     "SCNO", "VST3", ""        },
        { std::string ("SCNO\0VST3\0/a.vst3", 17), "SCNO", "VST3", "/a.vst3" },
        { std::string ("QUIT"),                 "QUIT", "",     ""        },
        { std::string ("QUIT\0junk\0more", 14), "QUIT", "junk", "more"    },
        { std::string ("\0SCNO", 5),            "",     "SCNO", ""        },
    };

    for (const auto& c : cases)
    {
        juce::MemoryInputStream in (c.bytes.data(), c.bytes.size(), false);
        EXPECT_EQ (ScannerMessages::readType (in), c.type);
        // Called whatever the type was: it takes the next two strings, so QUIT followed by junk
        // and more gives those as format and file, and a missing field comes back empty.
        const auto request = ScannerMessages::readScanRequest (in);
        EXPECT_EQ (request.formatName, c.format);
        EXPECT_EQ (request.fileOrIdentifier, c.file);
    }
}

TEST (ScannerMessages, InvalidUtf8FieldKeepsItsZeroAndTheNextField)
{
    // A path that arrived as invalid UTF-8, read the way the scanner reads it.
    const std::string raw ("/p/\xff\xfe\xc3(\x80.vst3\0", 14);
    const auto path = juce::String::fromUTF8 (raw.data(), (int) raw.size() - 1);

    const auto block = ScannerMessages::createError (path, ScannerMessages::noPluginsText);
    juce::MemoryInputStream in (block, false);
    ASSERT_EQ (ScannerMessages::readType (in), "ERR");
    const auto error = ScannerMessages::readError (in);

    EXPECT_EQ (error.fileOrIdentifier, Utf8Text::fromBytes (raw.data(), raw.size() - 1));
    // This text reads back correctly only if the path before it was ended by its own zero, since
    // nothing else marks where a field stops.
    EXPECT_EQ (error.text, ScannerMessages::noPluginsText);
    EXPECT_TRUE (in.isExhausted());
}
