/*
 * Pins the byte layout of the messages between host and scanner, and checks that the readers take
 * back what the writers produce. A message is its type followed by its fields: strings end in a
 * zero byte, while a plugin's id and instrument flag are binary. The layout tests compare whole
 * blocks with bytes written out by hand. The reading tests call readType first and then the reader
 * for the rest, because both advance the same stream.
 */
#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include "TestSupport.h"


namespace
{
    std::vector<unsigned char> bytesOf (const juce::MemoryBlock& block)
    {
        auto* data = static_cast<const unsigned char*> (block.getData());
        return { data, data + block.getSize() };
    }

    // Builds the expected bytes, with one zero after each string: { "ERR", "f" } gives the six
    // bytes 45 52 52 00 66 00.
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

TEST (ScannerMessages, DoneIsItsTypeAndOneZeroByte)
{
    EXPECT_EQ (bytesOf (ScannerMessages::createDone()), bytesOf ({ "DONE" }));
    // Four letters and their zero. A length prefix or padding would change this size.
    EXPECT_EQ (ScannerMessages::createDone().getSize(), 5u);
    EXPECT_EQ (bytesOf (ScannerMessages::createQuit()), bytesOf ({ "QUIT" }));
}

TEST (ScannerMessages, ErrorIsExactlyThreeStrings)
{
    EXPECT_EQ (bytesOf (ScannerMessages::createError ("/plugins/x.vst3", "No plugins found in file")),
               bytesOf ({ "ERR", "/plugins/x.vst3", "No plugins found in file" }));
}

TEST (ScannerMessages, ErrorTextBytesTravelUnconverted)
{
    // Not valid UTF-8: an exception's what() text is passed on as it is.
    const std::string raw ("Exception: \xff\xfe bad");
    const auto bytes = bytesOf (ScannerMessages::createError ("f", raw));
    EXPECT_EQ (bytes, bytesOf ({ "ERR", "f", raw }));
}

TEST (ScannerMessages, ScanRequestLayout)
{
    EXPECT_EQ (bytesOf (ScannerMessages::createScanRequest ("VST3", juce::String::fromUTF8 ("/a b/\xc3\xbc.vst3"))),
               bytesOf ({ "SCNO", "VST3", "/a b/\xc3\xbc.vst3" }));
}

TEST (ScannerMessages, PluginLayoutPutsCategoryLast)
{
    juce::PluginDescription d;
    d.name = juce::String::fromUTF8 ("S\xc3\xbc\xc3\x9f");
    d.pluginFormatName = "VST3";
    d.manufacturerName = "Maker";
    d.version = "1.0";
    d.fileOrIdentifier = "/p.vst3";
    d.uniqueId = -1;
    d.isInstrument = true;
    d.category = "";
    // Fields that the link does not carry must not leak into the message.
    d.descriptiveName = "not sent";
    d.numInputChannels = 7;

    auto expected = bytesOf ({ "PLUG", "S\xc3\xbc\xc3\x9f", "VST3", "Maker", "1.0", "/p.vst3" });
    // The id -1 is four 0xff bytes, whatever the byte order. Then come 0x01 for the instrument
    // flag and a lone zero, because an empty category is still written.
    expected.insert (expected.end(), { 0xff, 0xff, 0xff, 0xff, 0x01, 0x00 });

    EXPECT_EQ (bytesOf (ScannerMessages::createPlugin (d)), expected);
}

TEST (ScannerMessages, PluginRoundTrip)
{
    juce::PluginDescription d;
    d.name = "Name";
    d.pluginFormatName = "VST3";
    d.manufacturerName = "M";
    d.version = "2";
    d.fileOrIdentifier = "/x.vst3";
    // Four different bytes, so that an id read in another byte order than it was written would not
    // compare equal.
    d.uniqueId = 0x12345678;
    d.isInstrument = false;
    d.category = "Fx|Delay";

    const auto block = ScannerMessages::createPlugin (d);
    juce::MemoryInputStream in (block, false);
    ASSERT_EQ (ScannerMessages::readType (in), "PLUG");
    const auto read = ScannerMessages::readPlugin (in);

    expectSameLinkFields (read, d);
    // Nothing may be left over: reader and writer must agree on the message's length too.
    EXPECT_TRUE (in.isExhausted());
}

TEST (ScannerMessages, ShortOrUnterminatedInputReadsToTheEnd)
{
    // The bytes are a std::string made with an explicit length, since a plain literal would end at
    // its first inner zero.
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
        const auto request = ScannerMessages::readScanRequest (in);
        EXPECT_EQ (request.formatName, c.format);
        EXPECT_EQ (request.fileOrIdentifier, c.file);
    }
}

TEST (ScannerMessages, InvalidUtf8FieldKeepsItsZeroAndTheNextField)
{
    // A path that arrived as invalid UTF-8, read the way the scanner reads it.
    const std::string raw ("/p/\xff\xfe\xc3(\x80.vst3\0", 14);
    // The raw text is 14 bytes with its zero, so 13 are converted.
    const auto path = juce::String::fromUTF8 (raw.data(), (int) raw.size() - 1);

    const auto block = ScannerMessages::createError (path, ScannerMessages::noPluginsText);
    juce::MemoryInputStream in (block, false);
    ASSERT_EQ (ScannerMessages::readType (in), "ERR");
    const auto error = ScannerMessages::readError (in);

    // Whatever the conversion made of the bad bytes, the field must end at its own zero, or the
    // text after it would be read wrongly.
    EXPECT_EQ (error.fileOrIdentifier, Utf8Text::fromBytes (raw.data(), raw.size() - 1));
    EXPECT_EQ (error.text, ScannerMessages::noPluginsText);
    EXPECT_TRUE (in.isExhausted());
}
