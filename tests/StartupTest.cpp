/*
 * Starts real scanner processes with good, bad and missing link arguments, and checks their exit
 * status, output lines and log files. Scanners that are not meant to link are started through
 * Seam, and the test waits for their end before it reads the status. Linked ones come from
 * launchLinked and end in quitAndWait. The last test names an executable that does not exist, and
 * expects both the coordinator and a session to report it.
 */
#include "TestSupport.h"

using StartupTest = ScannerTest;

TEST_F (StartupTest, NoParametersFailsWithStatusOne)
{
    ScannerCoordinator scanner;
    ASSERT_TRUE (Seam::launchUnlinked (scanner, options(), {}));
    ASSERT_TRUE (scanner.getProcess().waitForExit (10000));
    EXPECT_EQ (scanner.getProcess().getExitCode(), 1);

    const juce::StringArray expected {
        "[Scanner] Starting with args: ",
        "[Scanner] PluginScannerWorker constructor starting...",
        "[Scanner] About to register VST3 format...",
        "[Scanner] Registered VST3 format",
        "[Scanner] PluginScannerWorker constructor complete",
        "[Scanner] Failed to initialize from command line",
        "[Scanner] Shutting down" };

    // The whole output is compared in order, so an added, missing or reworded line fails here.
    EXPECT_EQ (scanner.getProcess().getOutputLines(), expected);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (StartupTest, ArgumentAfterTheLinkIsIgnored)
{
    Seam::Faults faults;
    faults.argumentsAfter = { "--extra" };
    auto scanner = launchLinked (options(), faults);

    // The extra argument shows up in the echoed command line, but the link comes up all the same.
    EXPECT_EQ (scanner->getProcess().getOutputLines()[0],
               "[Scanner] Starting with args: " + ScannerCoordinator::linkArgument (scanner->getPipeName()) + " --extra");
    EXPECT_TRUE (scanner->getProcess().getOutputLines().contains ("[Scanner] Initialized successfully, waiting for commands"));

    quitAndWait (*scanner);
}

TEST_F (StartupTest, MalformedLinkArgumentsFail)
{
    struct Case { const char* what; juce::StringArray before; juce::String pipeSuffix; };

    const Case cases[] =
    {
        { "an argument before the link argument", { "--first" }, "" },
        { "a pipe name with a blank",             {},            " two" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TemporaryDirectory pipeDirectory;
        auto arguments = c.before;
        // In the second case the argument ends in "pipe two", which puts the blank inside the pipe
        // name.
        arguments.add (ScannerCoordinator::linkArgument (pipeDirectory.get().getChildFile ("pipe").getFullPathName() + c.pipeSuffix));

        ScannerCoordinator scanner;
        ASSERT_TRUE (Seam::launchUnlinked (scanner, options(), arguments));
        ASSERT_TRUE (scanner.getProcess().waitForExit (10000));
        EXPECT_EQ (scanner.getProcess().getExitCode(), 1);
        EXPECT_TRUE (scanner.getProcess().getOutputLines().contains ("[Scanner] Failed to initialize from command line"));
        EXPECT_TRUE (logDirectory.logFiles().isEmpty());
    }
}

TEST_F (StartupTest, LinkArgumentAfterAnotherArgumentNeverLinks)
{
    // Through the real coordinator too: the scanner never joins the pipe, and the coordinator
    // gives up at its link time-out.
    auto opts = options();
    opts.linkTimeoutMs = 1000;
    Seam::Faults faults;
    faults.argumentsBefore = { "--first" };

    ScannerCoordinator scanner;
    const auto launched = Seam::launch (scanner, opts, faults);
    EXPECT_TRUE (launched.failed());
    EXPECT_TRUE (launched.getErrorMessage().startsWith ("the scanner " + scannerExecutable().getFullPathName() + " did not join its link"))
        << launched.getErrorMessage();
    ASSERT_TRUE (scanner.getProcess().waitForExit (10000));
    EXPECT_EQ (scanner.getProcess().getExitCode(), 1);
}

TEST_F (StartupTest, TwoScannersRunAtOnce)
{
    auto first = launchLinked();
    auto second = launchLinked();

    EXPECT_TRUE (first->getProcess().isRunning());
    EXPECT_TRUE (second->getProcess().isRunning());
    // Each running scanner has a log file of its own. Both files must be gone after the orderly
    // quits below.
    EXPECT_EQ (logDirectory.logFiles().size(), 2);

    for (auto* scanner : { first.get(), second.get() })
    {
        scanner->sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());
        // The count includes the closing DONE, so three replies come before it.
        EXPECT_EQ (readUntilDone (*scanner).size(), 4u);
    }

    quitAndWait (*first);
    quitAndWait (*second);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (StartupTest, AScannerThatCannotBeStartedIsReportedWithItsReason)
{
    // Nothing is left to wait for: neither the coordinator nor the session may hang on it.
    auto opts = options();
    opts.executable = logDirectory.get().getChildFile ("no-such-scanner");

    {
        // In a scope of its own, so that the failed coordinator is also destroyed before the
        // session is tried.
        ScannerCoordinator scanner;
        const auto launched = scanner.launch (opts);
        EXPECT_TRUE (launched.failed());
        EXPECT_TRUE (launched.getErrorMessage().startsWith ("could not start " + opts.executable.getFullPathName() + ": "))
            << launched.getErrorMessage();
        // A time-out of zero does not wait, so a process that could not be started must already
        // count as ended.
        EXPECT_TRUE (scanner.getProcess().waitForExit (0));
    }

    ScannerSession::Options sessionOptions;
    sessionOptions.executable = opts.executable;
    sessionOptions.logDirectory = logDirectory.get();
    ScannerSession session (sessionOptions);

    // The session is given the same missing executable, and the failure comes back as the scan's
    // own result, with the reason in its text.
    const auto result = session.scan (fixture ("FixtureThree").getFullPathName());
    EXPECT_EQ (result.status, ScanResult::Status::error);
    EXPECT_TRUE (result.reason.startsWith ("could not start " + opts.executable.getFullPathName())) << result.reason;
}
