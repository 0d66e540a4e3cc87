#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>

#include <csignal>
#include <cstring>

using namespace telvor;
using namespace telvor::detail;

using LostLinkTest = ScannerTest;

TEST_F (LostLinkTest, ScannerExitsWhenItsCoordinatorFallsSilentOrGoes)
{
    struct Case { const char* what; std::function<void (ScannerCoordinator&)> act; };

    const Case cases[] =
    {
        { "silent",          [] (ScannerCoordinator& c) { Seam::stopPinging (c); } },
        { "vanished",        [] (ScannerCoordinator& c) { Seam::closeLink (c); } },
        { "stop requested",  [] (ScannerCoordinator& c) { c.stopLink(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto scanner = launchLinked();
        c.act (*scanner);

        ASSERT_TRUE (scanner->getProcess().waitForExit (12000));
        EXPECT_EQ (scanner->getProcess().getExitCode(), 0);

        // The loss is logged, then the scanner shuts down. A coordinator that closes its end
        // just after its stop request may have the link thread report the broken pipe a
        // second time, even after "Shutting down"; that second report is harmless.
        const auto lines = scannerLines (scanner->getProcess());
        const auto lost = lines.indexOf ("[Scanner] Connection lost, exiting");
        const auto shutdown = lines.indexOf ("[Scanner] Shutting down");
        ASSERT_GE (lost, 0) << lines.joinIntoString ("\n");
        EXPECT_GT (shutdown, lost) << lines.joinIntoString ("\n");

        for (int i = shutdown + 1; i < lines.size(); ++i)
            EXPECT_EQ (lines[i], "[Scanner] Connection lost, exiting");
        EXPECT_TRUE (logDirectory.logFiles().isEmpty());
    }
}

#if ! JUCE_WINDOWS
TEST_F (LostLinkTest, AnInterruptEndsThroughShutdownAndTerminationLeavesTheLog)
{
    // The framework turns an interrupt into a quit request: the scanner shuts down and removes
    // its log. A termination signal ends it where it stands, and the log stays, whole.
    struct Row { int signalNumber; bool throughShutdown; };
    const Row rows[] = { { SIGINT, true }, { SIGTERM, false }, { SIGKILL, false } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (strsignal (row.signalNumber));
        TemporaryDirectory logs;
        auto opts = options();
        opts.logDirectory = logs.get();

        auto scanner = launchLinked (opts);
        scanner->getProcess().sendSignal (row.signalNumber);
        ASSERT_TRUE (scanner->getProcess().waitForExit (10000));
        const auto lines = scannerLines (scanner->getProcess());

        if (row.throughShutdown)
        {
            EXPECT_EQ (scanner->getProcess().getExitCode(), 0);
            EXPECT_EQ (lines.strings.getLast(), "[Scanner] Shutting down");
            EXPECT_TRUE (logs.logFiles().isEmpty());
            continue;
        }

        EXPECT_EQ (scanner->getProcess().getTerminationSignal(), row.signalNumber);
        EXPECT_FALSE (lines.contains ("[Scanner] Shutting down"));

        const auto files = logs.logFiles();
        ASSERT_EQ (files.size(), 1);
        EXPECT_TRUE (files[0].loadFileAsString().endsWith ("[Scanner] Connected to main application\n")
                     || files[0].loadFileAsString().endsWith ("[Scanner] Initialized successfully, waiting for commands\n"));
    }
}
#endif
