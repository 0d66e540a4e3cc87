#include "TestSupport.h"

#include <csignal>

// Whatever a child starts goes with it, however it tried to get away, in both ways that Linux
// offers to hold it: a PID namespace, and our reaper as a subreaper where there are none.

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

    bool nothingLeftUnder (const juce::File& folder)
    {
        for (int i = 0; i < 100 && ! processesRunningUnder (folder).isEmpty(); ++i)
            juce::Thread::sleep (50);

        return processesRunningUnder (folder).isEmpty();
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

            // Where the system allows no PID namespace, the reaper holds the child instead.
            if (! usePidNamespace)
                EXPECT_EQ (child.getContainment(), ScannerProcess::Containment::subreaper);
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

            EXPECT_TRUE (nothingLeftUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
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
        EXPECT_TRUE (nothingLeftUnder (folder.get())) << processesRunningUnder (folder.get()).size() << " left";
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
