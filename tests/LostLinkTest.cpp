/*
 * Checks how a scanner process ends when its link is lost or a signal reaches it. Each test
 * launches a linked scanner, provokes the end and waits for the exit, then compares the exit code
 * or signal, the printed lines and the log folder. An orderly end prints the shutdown line and
 * leaves no log file; a killing signal leaves one behind.
 */
#include "TestSupport.h"

#include <csignal>

using LostLinkTest = ScannerTest;

TEST_F (LostLinkTest, ScannerExitsWhenItsCoordinatorFallsSilentOrGoes)
{
    struct Case { const char* what; std::function<void (ScannerCoordinator&)> act; };

    const Case cases[] =
    {
        { "silent",          [] (ScannerCoordinator& c) { c.stopPinging(); } },
        { "vanished",        [] (ScannerCoordinator& c) { c.closeLink(); } },
        { "stop requested",  [] (ScannerCoordinator& c) { c.stopLink(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new scanner for each case, as the act ends the one it is given.
        auto scanner = launchLinked();
        c.act (*scanner);

        ASSERT_TRUE (scanner->getProcess().waitForExit (12000));
        EXPECT_EQ (scanner->getProcess().getExitCode(), 0);

        const auto lines = scannerLines (scanner->getProcess());
        // Guards the indexing below: with a single line, size() - 2 would be -1.
        ASSERT_GE (lines.size(), 2);
        EXPECT_EQ (lines[lines.size() - 2], "[Scanner] Connection lost, exiting");
        EXPECT_EQ (lines[lines.size() - 1], "[Scanner] Shutting down");
        EXPECT_TRUE (logDirectory.logFiles().isEmpty());
    }
}

#if ! JUCE_WINDOWS
TEST_F (LostLinkTest, InterruptEndsThroughShutdown)
{
    auto scanner = launchLinked();
    scanner->getProcess().sendSignal (SIGINT);

    ASSERT_TRUE (scanner->getProcess().waitForExit (10000));
    EXPECT_EQ (scanner->getProcess().getExitCode(), 0);
    EXPECT_EQ (scannerLines (scanner->getProcess()).strings.getLast(), "[Scanner] Shutting down");
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (LostLinkTest, TerminationSignalsLeaveTheLogBehind)
{
    for (const auto signalNumber : { SIGTERM, SIGKILL })
    {
        SCOPED_TRACE (signalNumber);
        // A folder for each signal, so that the log left after SIGTERM is not counted again after
        // SIGKILL.
        TemporaryDirectory logs;
        auto opts = options();
        opts.logDirectory = logs.get();

        auto scanner = launchLinked (opts);
        scanner->getProcess().sendSignal (signalNumber);

        ASSERT_TRUE (scanner->getProcess().waitForExit (10000));
        EXPECT_EQ (scanner->getProcess().getTerminationSignal(), signalNumber);
        EXPECT_FALSE (scannerLines (scanner->getProcess()).contains ("[Scanner] Shutting down"));

        const auto files = logs.logFiles();
        ASSERT_EQ (files.size(), 1);
        // The signal may land before or after the scanner logs that it is initialized, so either
        // line can be the last.
        EXPECT_TRUE (files[0].loadFileAsString().endsWith ("[Scanner] Connected to main application\n")
                     || files[0].loadFileAsString().endsWith ("[Scanner] Initialized successfully, waiting for commands\n"));
    }
}
#endif
