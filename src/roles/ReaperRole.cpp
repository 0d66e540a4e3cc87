#include "roles/ReaperRole.h"

#if JUCE_LINUX

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

using telvor::ScannerReaper;

namespace
{
    volatile pid_t reapedProgram = 0;
    int reaperWake = -1;

    void forwardSignal (int signalNumber)
    {
        if (reapedProgram > 0)
            ::kill (reapedProgram, signalNumber);
    }

    void programChanged (int)
    {
        const auto saved = errno;
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write (reaperWake, &byte, 1);
        errno = saved;
    }

    void setSignal (int signalNumber, void (*handler) (int), int flags = 0)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigaction (signalNumber, &action, nullptr);
    }

    // What the host had set up for its own signals must not reach the reaper or the program.
    void resetAllSignals()
    {
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                setSignal (s, SIG_DFL);

        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);
    }

    void writeRecord (telvor::ScannerReaper::Record kind, int value)
    {
        const int record[2] = { kind, value };
        [[maybe_unused]] const auto written = ::write (telvor::ScannerReaper::statusFd, record, sizeof (record));
    }

    [[noreturn]] void runProgram (char* const* argv, bool pipedStreams, pid_t reaper, int goRead)
    {
        // The program runs only once the reaper has told the host its id and let go of the
        // exec pipe: a program that stopped its reaper sooner would hold the host's start up
        // until it gave up, and leave behind whatever it had started by then.
        char ignored = 0;

        while (::read (goRead, &ignored, 1) < 0 && errno == EINTR) {}

        ::close (goRead);
        resetAllSignals();
        setpgid (0, 0);

        // The program goes with its reaper, whatever ends the reaper.
        prctl (PR_SET_PDEATHSIG, SIGKILL);

        if (getppid() != reaper)
            _exit (127);

        if (pipedStreams)
        {
            const auto devNull = ::open ("/dev/null", O_RDONLY);
            dup2 (devNull, 0);
            dup2 (telvor::ScannerReaper::outputFd, 1);
            dup2 (telvor::ScannerReaper::errorFd, 2);
        }
        else
        {
            ::close (0);
            ::close (1);
            ::close (2);
        }

        // Nothing of the reaper's reaches the program but the exec pipe, which closes on exec.
        if (close_range (3, (unsigned int) telvor::ScannerReaper::execFd - 1, 0) != 0 || close_range ((unsigned int) telvor::ScannerReaper::execFd + 1, ~0u, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != telvor::ScannerReaper::execFd)
                    ::close (fd);

        fcntl (telvor::ScannerReaper::execFd, F_SETFD, FD_CLOEXEC);
        execve (argv[0], argv, environ);

        const int error = errno;
        [[maybe_unused]] const auto written = ::write (telvor::ScannerReaper::execFd, &error, sizeof (error));
        _exit (127);
    }

    // Where no PID namespace ends them, the processes that the program left behind are ended
    // here: as a subreaper, this process inherits every orphan among its descendants, which the
    // system lists as its children. Each one killed hands its own children to us, and the next
    // round takes those.
    void endOrphans()
    {
        const auto path = "/proc/self/task/" + std::to_string (getpid()) + "/children";

        for (int round = 0; round < 10000; ++round)
        {
            const auto fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                return;

            char list[4096];
            const auto got = ::read (fd, list, sizeof (list) - 1);
            ::close (fd);

            if (got <= 0)
                return;

            list[got] = 0;
            std::vector<pid_t> orphans;

            for (char* p = list; *p != 0;)
            {
                char* end = nullptr;
                const auto id = (pid_t) std::strtol (p, &end, 10);

                if (end == p)
                    break;

                if (id > 0)
                    orphans.push_back (id);

                p = end;
            }

            if (orphans.empty())
                return;

            // Our children until we reap them, so the ids cannot name anything else.
            for (auto id : orphans)
                ::kill (id, SIGKILL);

            for (auto id : orphans)
                waitpid (id, nullptr, __WALL);
        }
    }
}

namespace
{
    [[noreturn]] void failToStart()
    {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (ScannerReaper::execFd, &error, sizeof (error));
        _exit (127);
    }

    // The signals that someone sends a process to end or wake it are passed on to the program;
    // its end wakes the reaper. A host that has gone cannot end the reaper through the status
    // pipe before it has cleaned up.
    void takeSignals()
    {
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP && s != SIGCHLD)
                setSignal (s, SIG_DFL);

        for (auto s : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH })
            setSignal (s, forwardSignal);

        setSignal (SIGPIPE, SIG_IGN);

        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);
    }

    struct Ended
    {
        int status = 0;
        long peakKiB = 0;
    };

    // Waits for the program to end, reaping whatever else ends meanwhile; a byte from the host
    // on the lifeline, or its end, kills the program's group first.
    Ended waitForProgram (pid_t program, int wakeRead)
    {
        Ended ended;
        bool programEnded = false;
        pollfd fds[2] = { { wakeRead, POLLIN, 0 }, { ScannerReaper::lifelineFd, POLLIN, 0 } };

        while (! programEnded)
        {
            if (poll (fds, 2, -1) < 0 && errno != EINTR)
                break;

            char ignored[64];
            while (::read (wakeRead, ignored, sizeof (ignored)) > 0) {}

            // Either way the program's group goes, while the program is still ours to name.
            if (fds[1].fd >= 0 && fds[1].revents != 0)
            {
                ::kill (-program, SIGKILL);
                ::kill (program, SIGKILL);
                fds[1].fd = -1;
            }

            int status = 0;
            struct rusage usage {};

            for (pid_t reaped; (reaped = wait4 (-1, &status, WNOHANG | __WALL, &usage)) != 0;)
            {
                if (reaped < 0)
                {
                    programEnded = programEnded || errno == ECHILD;
                    break;
                }

                if (reaped == program)
                {
                    ended.status = status;
                    ended.peakKiB = usage.ru_maxrss;
                    programEnded = true;
                }
            }
        }

        return ended;
    }
}

bool ReaperRole::isRequested (int argc, const char* const* argv)
{
    return argc > 1 && std::strcmp (argv[1], ScannerReaper::argument) == 0;
}

void ReaperRole::run (int argc, char* const* argv)
{
    // EXECUTABLE --telvor-reaper MODE STREAMS -- PROGRAM ARGUMENTS...
    if (argc < 6 || std::strcmp (argv[4], "--") != 0)
        _exit (127);

    const auto inNamespace = std::strcmp (argv[2], ScannerReaper::namespaceMode) == 0;
    const auto pipedStreams = std::strcmp (argv[3], ScannerReaper::pipedStreams) == 0;

    sigset_t all;
    sigfillset (&all);
    sigprocmask (SIG_SETMASK, &all, nullptr);
    prctl (PR_SET_NAME, "telvor-reaper");

    if (! inNamespace)
        prctl (PR_SET_CHILD_SUBREAPER, 1);

    int wake[2], go[2];

    if (pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2 (go, O_CLOEXEC) != 0)
        failToStart();

    reaperWake = wake[1];

    // Set while every signal is blocked, so that the end of a program that ends at once stays
    // pending until the reaper can hear it: setting the default action on a pending SIGCHLD
    // would throw it away.
    setSignal (SIGCHLD, programChanged, SA_NOCLDSTOP);

    const auto self = getpid();
    const auto program = fork();

    if (program == 0)
    {
        ::close (go[1]);
        runProgram (argv + 5, pipedStreams, self, go[0]);
    }

    ::close (go[0]);

    if (program < 0)
        failToStart();

    reapedProgram = program;
    writeRecord (ScannerReaper::programIdRecord, program);
    ::close (ScannerReaper::execFd);
    ::close (ScannerReaper::outputFd);
    ::close (ScannerReaper::errorFd);
    ::close (go[1]);

    takeSignals();
    const auto ended = waitForProgram (program, wake[0]);

    if (! inNamespace)
        endOrphans();

    writeRecord (ScannerReaper::programPeakRecord, (int) std::min (ended.peakKiB, (long) std::numeric_limits<int>::max()));
    writeRecord (ScannerReaper::programStatusRecord, ended.status);
    _exit (0);
}

#endif
