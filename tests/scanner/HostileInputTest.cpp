/*
 * Drives a linked scanner process with malformed, oversized and very many messages, then checks
 * its replies and its log. A request is raw bytes of zero-terminated fields: type, format, path.
 * The requests here all fail, so one must yield exactly an ERR reply followed by DONE. The first
 * test ends with a quit, after which no log file may remain; the second kills the process so that
 * its log can be compared with its output.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>
#include <telvor_scanner_host/process/ScannerProcess.h>

#include <telvor_scanner_wire/telvor_scanner_wire.h>

// Input that no honest coordinator sends, through the real link: the scanner must answer as it
// answers any request, stay up, and log every line.

using namespace telvor;
using namespace telvor::detail;

using HostileInputTest = ScannerTest;

namespace
{
    // The size comes from the string and not from a search for a zero, so zeros inside a message
    // are sent too.
    juce::MemoryBlock bytes (const std::string& s)    { return { s.data(), s.size() }; }

    // What the scanner itself reads from a field: the reply must carry exactly that.
    juce::String asScannerReadsIt (const std::string& field)
    {
        juce::MemoryInputStream in (field.data(), field.size(), false);
        return Utf8Text::readString (in);
    }

    // A wrong reply count ends only this helper, before it indexes the replies; the calling test
    // carries on with its next step.
    void expectErrorThenDone (ScannerCoordinator& scanner, const juce::String& path, const juce::String& text)
    {
        const auto replies = readUntilDone (scanner, 60000);
        ASSERT_EQ (replies.size(), 2u);
        EXPECT_EQ (replies[0].type, "ERR");
        EXPECT_EQ (replies[0].error.fileOrIdentifier, path);
        EXPECT_EQ (replies[0].error.text, text);
        EXPECT_EQ (replies[1].type, "DONE");
    }

    void expectLogMatchesOutput (const TemporaryDirectory& logDirectory, const ScannerProcess& process)
    {
        const auto files = logDirectory.logFiles();
        ASSERT_EQ (files.size(), 1);
        const auto fileLines = readLogLines (files[0]);
        EXPECT_EQ (fileLines.size(), process.getOutputLines().size());
        EXPECT_TRUE (fileLines == process.getOutputLines());
    }
}

TEST_F (HostileInputTest, OversizedAndMalformedFieldsAreAnsweredAsAnyRequest)
{
    const std::string longPath = "/" + std::string (1024 * 1024, 'p') + ".vst3";
    // Three kinds of damage: 0xff and 0xfe never occur in UTF-8, 0xc3 opens a two-byte character
    // but a bracket follows, and 0x80 is a continuation byte with nothing to continue.
    const std::string invalidUtf8 = "/plugins/\xff\xfe\xc3(\x80 bad.vst3";

    struct Case
    {
        const char* what;
        std::string message;
        juce::String path, text;
    };

    // Literals that hold zeros need an explicit length, or the string would stop at the first one:
    // type, zero, format, zero is 4 + 1 + 4 + 1 = 10. With embedded zeros the path ends at the
    // first, so the reply names /a.
    const Case cases[] =
    {
        { "1 MB path",             std::string ("SCNO\0VST3\0", 10) + longPath + '\0', longPath, ScannerMessages::noPluginsText },
        { "invalid UTF-8 path",    std::string ("SCNO\0VST3\0", 10) + invalidUtf8 + '\0', asScannerReadsIt (invalidUtf8), ScannerMessages::noPluginsText },
        { "invalid UTF-8 format",  std::string ("SCNO\0VS\xffT3\0/x.vst3\0", 19), "/x.vst3", "Format not found: " + asScannerReadsIt ("VS\xffT3") },
        { "embedded zero bytes",   std::string ("SCNO\0VST3\0/a\0b.vst3\0\0\0", 22), "/a", ScannerMessages::noPluginsText },
        { "several megabytes",     std::string ("SCNO\0none\0", 10) + "/x.vst3" + std::string (1, '\0') + std::string (8 * 1024 * 1024, 'z'),
                                   "/x.vst3", "Format not found: none" },
    };

    auto scanner = launchLinked();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (scanner->send (bytes (c.message)));
        expectErrorThenDone (*scanner, c.path, c.text);
        EXPECT_TRUE (scanner->getProcess().isRunning());
    }

    quitAndWait (*scanner);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (HostileInputTest, BurstOfMessagesLosesNothing)
{
    constexpr int numIgnored = 3000, numRequests = 500;
    auto scanner = launchLinked();
    // Taken after the link is up, so that the total below, 3000 * 2 + 500 * 4 = 8000, covers the
    // burst alone.
    const auto before = scannerLines (scanner->getProcess()).size();

    for (int i = 0; i < numIgnored; ++i)
        ASSERT_TRUE (scanner->send (bytes (std::string ("NOISE") + std::to_string (i) + '\0')));

    for (int i = 0; i < numRequests; ++i)
        ASSERT_TRUE (scanner->sendScanRequest ("none", "/burst/" + juce::String (i)));

    // No reply is read until all 3500 messages are sent, so the 1000 replies can pile up; the
    // number in each path shows that they come back in order.
    for (int i = 0; i < numRequests; ++i)
    {
        SCOPED_TRACE (i);
        expectErrorThenDone (*scanner, "/burst/" + juce::String (i), "Format not found: none");
    }

    // Every request's lines are out once the last one is answered; kill the scanner to keep
    // its log for comparison.
    ASSERT_TRUE (waitForLine (scanner->getProcess(), "[Scanner] Scanning single plugin: /burst/" + juce::String (numRequests - 1) + " (format: none)"));
    ASSERT_TRUE (waitForLastLines (scanner->getProcess(), { "[Scanner] Format not found: none" }));
    scanner->getProcess().kill();
    ASSERT_TRUE (scanner->getProcess().waitForExit (10000));

    const auto lines = scannerLines (scanner->getProcess());
    // Two lines per ignored message; three for each request on the link thread and one for
    // its scan.
    EXPECT_EQ (lines.size() - before, numIgnored * 2 + numRequests * 4);

    for (int i = 0; i < numIgnored; i += 997)
        EXPECT_TRUE (lines.contains ("[Scanner] Message type: NOISE" + juce::String (i)));

    expectLogMatchesOutput (logDirectory, scanner->getProcess());
}
