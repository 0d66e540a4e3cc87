#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>
#include <telvor_scanner_host/session/ScannerSession.h>

#if JUCE_LINUX
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include <optional>

using namespace telvor;
using namespace telvor::detail;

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

    EXPECT_EQ (scanner.getProcess().getOutputLines(), expected);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (StartupTest, ArgumentAfterTheLinkIsIgnored)
{
    Seam::Faults faults;
    faults.argumentsAfter = { "--extra" };
    auto scanner = launchLinked (options(), faults);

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
    EXPECT_EQ (logDirectory.logFiles().size(), 2);

    for (auto* scanner : { first.get(), second.get() })
    {
        scanner->sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());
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
        ScannerCoordinator scanner;
        const auto launched = scanner.launch (opts);
        EXPECT_TRUE (launched.failed());
        EXPECT_TRUE (launched.getErrorMessage().startsWith ("could not start " + opts.executable.getFullPathName() + ": "))
            << launched.getErrorMessage();
        EXPECT_TRUE (scanner.getProcess().waitForExit (0));
    }

    ScannerOptions sessionOptions;
    sessionOptions.executable = opts.executable;
    sessionOptions.logDirectory = logDirectory.get();
    ScannerSession session (sessionOptions);

    // The host's own failure, not the module's.
    const auto result = session.scan (fixture ("FixtureThree").getFullPathName());
    EXPECT_EQ (result.status, ScanResult::Status::notScanned);
    EXPECT_TRUE (result.reason.startsWith ("could not start " + opts.executable.getFullPathName())) << result.reason;
}

#if JUCE_LINUX
namespace
{
    // Puts this process's GLIBC_TUNABLES back as it was when the object was made.
    struct ScopedTunables
    {
        ~ScopedTunables()    { set (saved.has_value() ? saved->c_str() : nullptr); }

        static void set (const char* value)
        {
            if (value != nullptr)
                setenv ("GLIBC_TUNABLES", value, 1);
            else
                unsetenv ("GLIBC_TUNABLES");
        }

        const std::optional<std::string> saved = getenv ("GLIBC_TUNABLES") != nullptr ? std::optional<std::string> (getenv ("GLIBC_TUNABLES"))
                                                                                     : std::nullopt;
    };
}

TEST_F (StartupTest, ScannersAskForAHeapOnHugePagesUnlessTheirEnvironmentChoosesOtherwise)
{
    // The GLIBC_TUNABLES that a started program finds, for what this process's environment
    // holds and what the caller asks for; an empty request removes the variable, null means
    // absent. The program is env, which prints what it finds: glibc cuts the variable short
    // in what /proc shows of a process's environment once it has read it.
    struct Case { const char* what; const char* inherited; const char* requested; const char* expected; };

    const Case cases[] =
    {
        { "nothing inherited",         nullptr,                    nullptr,                    "glibc.malloc.hugetlb=1" },
        { "another tunable inherited", "glibc.malloc.arena_max=2", nullptr,                    "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1" },
        { "the user's own choice",     "glibc.malloc.hugetlb=0",   nullptr,                    "glibc.malloc.hugetlb=0" },
        { "a longer name alike",       "glibc.malloc.hugetlbx=2",  nullptr,                    "glibc.malloc.hugetlbx=2:glibc.malloc.hugetlb=1" },
        { "the caller's choice",       nullptr,                    "glibc.malloc.arena_max=1", "glibc.malloc.arena_max=1" },
        { "removed by the caller",     nullptr,                    "",                         nullptr },
    };

    const ScopedTunables restore;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScopedTunables::set (c.inherited);

        auto opts = options();
        opts.executable = juce::File ("/usr/bin/env");
        opts.reaper = scannerExecutable();

        if (c.requested != nullptr)
            opts.environment["GLIBC_TUNABLES"] = c.requested;

        ScannerCoordinator program;
        ASSERT_TRUE (Seam::launchUnlinked (program, opts, {}));
        ASSERT_TRUE (program.getProcess().waitForExit (10000));

        const auto& lines = program.getProcess().getOutputLines();
        const auto found = std::find_if (lines.begin(), lines.end(), [] (const juce::String& v) { return v.startsWith ("GLIBC_TUNABLES="); });
        const auto tunables = found != lines.end() ? std::optional<juce::String> (found->fromFirstOccurrenceOf ("=", false, false)) : std::nullopt;
        const auto expected = c.expected != nullptr ? std::optional<juce::String> (c.expected) : std::nullopt;
        EXPECT_EQ (tunables, expected);
    }
}

TEST_F (StartupTest, AScannersHeapIsOnHugePagesUnlessTheUserSaysOtherwise)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own allocator takes the place of glibc's malloc";
   #endif

    // glibc marks its heap for huge pages only where the system gives them on request.
    if (! juce::File ("/sys/kernel/mm/transparent_hugepage/enabled").loadFileAsString().contains ("[madvise]"))
        GTEST_SKIP() << "this system does not give transparent huge pages on request";

    const ScopedTunables restore;

    for (const auto* inherited : { (const char*) nullptr, "glibc.malloc.hugetlb=0" })
    {
        SCOPED_TRACE (inherited != nullptr ? inherited : "nothing inherited");
        ScopedTunables::set (inherited);

        auto scanner = launchLinked();
        const auto smaps = juce::StringArray::fromLines (juce::File ("/proc/" + juce::String (scannerPidOf (scanner->getProcess())) + "/smaps").loadFileAsString());

        // The kernel's mark for huge pages on request is "hg" among a mapping's flags.
        int heapMappings = 0, marked = 0;

        for (auto line = smaps.begin(); line != smaps.end(); ++line)
        {
            if (! line->endsWith ("[heap]"))
                continue;

            ++heapMappings;
            const auto flags = std::find_if (line, smaps.end(), [] (const juce::String& l) { return l.startsWith ("VmFlags:"); });
            marked += flags != smaps.end() && flags->contains (" hg") ? 1 : 0;
        }

        EXPECT_GT (heapMappings, 0);

        if (inherited == nullptr)
            EXPECT_GT (marked, 0);
        else
            EXPECT_EQ (marked, 0);

        quitAndWait (*scanner);
    }
}
TEST_F (StartupTest, TheLinksPipesLieInAFolderOnlyThisUserCanEnterUntilTheScannerHasWritten)
{
    // Whoever can write to a scanner's pipe can make it load code.
    juce::File folder;

    {
        // The scanner writes as soon as it has joined; what it wrote is taken in only after a
        // while here, so that the folder can be seen first.
        Seam::Faults faults;
        faults.messageDelayMs = 4000;
        auto scanner = launchLinked (options(), faults);
        const auto pipe = scanner->getPipeName();
        folder = juce::File (pipe).getParentDirectory();

        struct stat info {};
        ASSERT_EQ (lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_TRUE (S_ISDIR (info.st_mode));
        EXPECT_EQ (info.st_mode & 07777, 0700u);
        EXPECT_EQ (info.st_uid, geteuid());

        for (const auto* end : { "_in", "_out" })
        {
            SCOPED_TRACE (end);
            ASSERT_EQ (lstat ((pipe + end).toRawUTF8(), &info), 0);
            EXPECT_TRUE (S_ISFIFO (info.st_mode));
            EXPECT_EQ (info.st_mode & 07777, 0600u);
        }

        // Once the scanner has written, the names go while the link lasts: a host killed now
        // leaves no folder behind, and the link still carries the quit.
        for (const auto end = juce::Time::getMillisecondCounter() + 30000;
             folder.exists() && juce::Time::getMillisecondCounter() < end;)
            juce::Thread::sleep (20);

        EXPECT_FALSE (folder.exists());
        EXPECT_TRUE (scanner->getProcess().isRunning());
        quitAndWait (*scanner);
    }

    EXPECT_FALSE (folder.exists());
}
#endif
