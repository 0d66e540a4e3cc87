#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerProcess.h>

#include <csignal>

// Whatever a child starts goes with it, however it tried to get away, in both ways that Linux
// offers to hold it: a PID namespace, and our reaper as a subreaper where there are none.

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // A child that starts a daemon (a new session, two forks deep, with this test's folder
    // as its temporary folder, by which it is found), says so, and waits, until SIGUSR1 ends
    // it with exit status 3.
    ScannerProcess::Options daemonStarter (const juce::File& folder, bool usePidNamespace)
    {
        ScannerProcess::Options options;
        options.arguments = { "-c", "setsid sh -c 'sleep 600 & sleep 600 & wait' & sleep 0.2; trap 'exit 3' USR1; echo started; sleep 600 & wait" };
        options.environment["TMPDIR"] = folder.getFullPathName();
        options.reaper = scannerExecutable();
        options.usePidNamespace = usePidNamespace;
        return options;
    }
}

TEST (ScannerContainment, NothingAChildStartedOutlivesItsEndOrItsKill)
{
    for (const auto usePidNamespace : { true, false })
    {
        for (const auto killed : { false, true })
        {
            SCOPED_TRACE (juce::String (usePidNamespace ? "namespace allowed, " : "subreaper, ") + (killed ? "killed" : "ended"));
            TemporaryDirectory folder;
            ScannerProcess child;
            ASSERT_TRUE (child.start (juce::File ("/bin/sh"), daemonStarter (folder.get(), usePidNamespace)));

            // Where the system allows no PID namespace, the reaper holds the child instead; a
            // run that is to try the namespace may not fall back unseen.
            if (! usePidNamespace)
                EXPECT_EQ (child.getContainment(), ScannerProcess::Containment::subreaper);
            else if (juce::SystemStats::getEnvironmentVariable ("TELVOR_REQUIRE_PID_NAMESPACE", {}).isNotEmpty())
                EXPECT_EQ (child.getContainment(), ScannerProcess::Containment::pidNamespace);
            else if (child.getContainment() != ScannerProcess::Containment::pidNamespace)
                std::cout << "  this system gives no PID namespace: the child is held by a subreaper" << std::endl;

            ASSERT_TRUE (waitForLine (child, "started"));
            EXPECT_FALSE (processesRunningUnder (folder.get()).isEmpty());

            // A signal for the child goes through its reaper.
            if (killed)
                child.kill();
            else
                child.sendSignal (SIGUSR1);

            ASSERT_TRUE (child.waitForExit (10000));

            // The child's own end, through its reaper.
            if (killed)
                EXPECT_EQ (child.getTerminationSignal(), SIGKILL);
            else
                EXPECT_EQ (child.getExitCode(), 3);

            EXPECT_TRUE (nothingRunsUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
        }
    }
}

TEST (ScannerContainment, NothingAChildStartedOutlivesAHostThatIsKilled)
{
    // This test program, started as a host that holds a daemon starter, is killed outright.
    for (const auto usePidNamespace : { true, false })
    {
        SCOPED_TRACE (usePidNamespace ? "namespace allowed" : "subreaper");
        TemporaryDirectory folder;
        ScannerProcess host;
        ScannerProcess::Options options;
        options.arguments = { "--hold-a-daemon", folder.get().getFullPathName(), usePidNamespace ? "namespace" : "subreaper" };
        options.usePidNamespace = false;
        ASSERT_TRUE (host.start (juce::File::getSpecialLocation (juce::File::currentExecutableFile), options));

        ASSERT_TRUE (waitForLine (host, "holding"));
        EXPECT_FALSE (processesRunningUnder (folder.get()).isEmpty());

        host.sendSignal (SIGKILL);
        ASSERT_TRUE (host.waitForExit (10000));
        EXPECT_TRUE (nothingRunsUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
    }
}

int holdADaemon (const juce::File& folder, bool usePidNamespace)
{
    ScannerProcess child;

    if (! child.start (juce::File ("/bin/sh"), daemonStarter (folder, usePidNamespace)) || ! waitForLine (child, "started"))
        return 1;

    std::cout << "holding" << std::endl;
    child.waitForExit (-1);
    return 0;
}

TEST (ScannerContainment, AReaperThatIsStoppedIsKilledAfterAGrace)
{
    // Under a subreaper, the child can stop its reaper, which then cannot act on a kill: the
    // host kills what it can name after a grace instead of waiting for ever. In a namespace
    // the reaper is the namespace's first process, which the child cannot stop at all.
    for (const auto usePidNamespace : { true, false })
    {
        SCOPED_TRACE (usePidNamespace ? "namespace allowed" : "subreaper");
        TemporaryDirectory folder;
        ScannerProcess child;
        ScannerProcess::Options options;
        options.arguments = { "-c", "kill -STOP $PPID; echo stopped; sleep 600 & wait" };
        options.environment["TMPDIR"] = folder.get().getFullPathName();
        options.reaper = scannerExecutable();
        options.usePidNamespace = usePidNamespace;
        ASSERT_TRUE (child.start (juce::File ("/bin/sh"), options));
        ASSERT_TRUE (waitForLine (child, "stopped"));

        const auto start = juce::Time::getMillisecondCounterHiRes();
        child.kill();
        ASSERT_TRUE (child.waitForExit (10000));
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 4000.0);
        EXPECT_TRUE (nothingRunsUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
    }
}

TEST (ScannerContainment, AChildThatReachesABoundIsKilledAndToldSo)
{
    struct Row
    {
        const char* what;
        juce::File program;
        juce::StringArray arguments;
        ScannerLimits limits;
        const char* said;
    };

    const auto bounded = [] (juce::int64 memory, int processes, int openFiles)
    {
        auto limits = ScannerProcess::unbounded();
        limits.memoryBytes = memory;
        limits.processes = processes;
        limits.openFiles = openFiles;
        return limits;
    };

    const Row rows[] =
    {
        { "processes", hostileScannerExecutable(), { "--spawn-processes" },
          bounded (0, 32, 0), "reached its bound of 32 processes and threads" },
        { "memory", hostileScannerExecutable(), { "--grab-memory" },
          bounded (200 * 1024 * 1024, 0, 0), "went past its memory bound of 200 MB" },
        { "open files", hostileScannerExecutable(), { "--open-files" },
          bounded (0, 0, 100), "reached its bound of 100 open files" },
    };

    for (const auto& row : rows)
    {
        for (const auto usePidNamespace : { true, false })
        {
            SCOPED_TRACE (juce::String (row.what) + (usePidNamespace ? ", namespace allowed" : ", subreaper"));
            TemporaryDirectory folder;
            ScannerProcess child;
            ScannerProcess::Options options;
            options.arguments = row.arguments;
            options.environment["TMPDIR"] = folder.get().getFullPathName();
            options.reaper = scannerExecutable();
            options.usePidNamespace = usePidNamespace;
            options.limits = row.limits;
            ASSERT_TRUE (child.start (row.program, options));

            ASSERT_TRUE (child.waitForExit (10000));
            EXPECT_EQ (child.getBoundReached(), row.said);
            EXPECT_EQ (child.getTerminationSignal(), SIGKILL);
            EXPECT_TRUE (nothingRunsUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
        }
    }
}
