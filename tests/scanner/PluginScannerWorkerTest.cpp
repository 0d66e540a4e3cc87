/*
 * Checks how the scanner treats message types other than a scan request: QUIT ends it in an
 * orderly way, and an unknown type is logged and otherwise ignored. Replies arrive over the link
 * while log lines arrive over standard output, so the tests wait on each separately. Both tests
 * finish in the same check of exit code, closing lines and removed log.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerProcess.h>

#include <algorithm>

using namespace telvor;
using namespace telvor::detail;

using PluginScannerWorkerTest = ScannerTest;

namespace
{
    juce::MemoryBlock bytes (const std::string& s)    { return { s.data(), s.size() }; }

    // The process must have exited before the lines are read, since the check counts back from the
    // last one. Nothing may be logged between the QUIT and the shutdown, and a lost connection
    // must not be reported on this path.
    void expectOrderlyQuit (const ScannerProcess& process, const TemporaryDirectory& logDirectory)
    {
        ASSERT_TRUE (process.waitForExit (10000));
        EXPECT_EQ (process.getExitCode(), 0);

        const auto lines = scannerLines (process);
        ASSERT_GE (lines.size(), 3);
        EXPECT_EQ (lines[lines.size() - 3], "[Scanner] Message type: QUIT");
        EXPECT_EQ (lines[lines.size() - 2], "[Scanner] Received QUIT message, exiting gracefully");
        EXPECT_EQ (lines[lines.size() - 1], "[Scanner] Shutting down");
        EXPECT_FALSE (lines.contains ("[Scanner] Connection lost, exiting"));
        EXPECT_TRUE (logDirectory.logFiles().isEmpty());
    }
}

TEST_F (PluginScannerWorkerTest, QuitInAnyOfItsFormsEndsTheScanner)
{
    // With its zero, with further bytes behind the zero (4 + 1 + 8 + 1 + 5 = 19), and with no zero
    // at all: the type alone decides.
    const std::string forms[] = { std::string ("QUIT\0", 5), std::string ("QUIT\0trailing\0bytes", 19), std::string ("QUIT") };

    for (const auto& form : forms)
    {
        SCOPED_TRACE (juce::String (form.size()) + " bytes");
        auto scanner = launchLinked();
        ASSERT_TRUE (scanner->send (bytes (form)));
        expectOrderlyQuit (scanner->getProcess(), logDirectory);
        EXPECT_FALSE (scanner->waitForReply (100).has_value());
    }
}

TEST_F (PluginScannerWorkerTest, OtherTypesAreLoggedAndIgnored)
{
    struct Case { std::string message; const char* loggedType; };

    // The type is matched whole and by case, so neither quit nor SCNOX counts as a known one. A
    // message that starts with a zero has an empty type, even if QUIT follows.
    const Case cases[] =
    {
        { std::string ("quit\0", 5),          "quit"  },
        { std::string ("\0", 1),              ""      },
        { std::string ("\0QUIT\0", 6),        ""      },
        { std::string ("HELLO\0x\0", 8),      "HELLO" },
        { std::string ("SCNOX\0VST3\0", 11),  "SCNOX" },
    };

    auto scanner = launchLinked();
    // Output lines pile up over the whole run, so the wait below needs a running count: in the
    // third round it looks for three failed scans.
    int scans = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.loggedType);
        // This index holds still because the previous round waited for the last line of its own
        // scan.
        const auto before = scannerLines (scanner->getProcess()).size();

        ASSERT_TRUE (scanner->send (bytes (c.message)));

        // Messages are handled in order, so a scan request that follows fences off the lines
        // that the ignored message produced, and its answer proves the scanner still runs.
        ASSERT_TRUE (scanner->sendScanRequest ("none", "x"));
        const auto replies = readUntilDone (*scanner);
        ASSERT_EQ (replies.size(), 2u);
        EXPECT_EQ (replies[0].type, "ERR");
        ++scans;

        // The log lines come over standard output, which is read apart from the link: the
        // answer may be here before they are. Once this scan's own line is in, all are.
        scanner->getProcess().waitForOutput ([&] (const juce::StringArray& output)
        {
            return std::count (output.begin(), output.end(), juce::String ("[Scanner] Format not found: none")) >= scans;
        }, 5000);
        const auto lines = scannerLines (scanner->getProcess());
        ASSERT_GE (lines.size(), before + 3);
        EXPECT_EQ (lines[before], "[Scanner] Received message from coordinator");
        EXPECT_EQ (lines[before + 1], "[Scanner] Message type: " + juce::String (c.loggedType));
        EXPECT_EQ (lines[before + 2], "[Scanner] Received message from coordinator");
    }

    EXPECT_TRUE (scanner->getProcess().isRunning());
    ASSERT_TRUE (scanner->sendQuit());
    expectOrderlyQuit (scanner->getProcess(), logDirectory);
}
