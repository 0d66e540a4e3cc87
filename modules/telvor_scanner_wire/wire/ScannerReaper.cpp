#include "ScannerReaper.h"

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

namespace telvor
{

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

    void writeRecord (ScannerReaper::Record kind, int value)
    {
        const int record[2] = { kind, value };
        [[maybe_unused]] const auto written = ::write (ScannerReaper::statusFd, record, sizeof (record));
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
            dup2 (ScannerReaper::outputFd, 1);
            dup2 (ScannerReaper::errorFd, 2);
        }
        else
        {
            ::close (0);
            ::close (1);
            ::close (2);
        }

        // Nothing of the reaper's reaches the program but the exec pipe, which closes on exec.
        if (close_range (3, (unsigned int) ScannerReaper::execFd - 1, 0) != 0 || close_range ((unsigned int) ScannerReaper::execFd + 1, ~0u, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ScannerReaper::execFd)
                    ::close (fd);

        fcntl (ScannerReaper::execFd, F_SETFD, FD_CLOEXEC);
        execve (argv[0], argv, environ);

        const int error = errno;
        [[maybe_unused]] const auto written = ::write (ScannerReaper::execFd, &error, sizeof (error));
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

bool ScannerReaper::isRequested (int argc, const char* const* argv)
{
    return argc > 1 && std::strcmp (argv[1], argument) == 0;
}

void ScannerReaper::run (int argc, char* const* argv)
{
    // EXECUTABLE --telvor-reaper MODE STREAMS -- PROGRAM ARGUMENTS...
    if (argc < 6 || std::strcmp (argv[4], "--") != 0)
        _exit (127);

    const auto inNamespace = std::strcmp (argv[2], namespaceMode) == 0;
    const auto pipedStreams = std::strcmp (argv[3], ScannerReaper::pipedStreams) == 0;

    sigset_t all;
    sigfillset (&all);
    sigprocmask (SIG_SETMASK, &all, nullptr);
    prctl (PR_SET_NAME, "telvor-reaper");

    if (! inNamespace)
        prctl (PR_SET_CHILD_SUBREAPER, 1);

    int wake[2], go[2];

    if (pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2 (go, O_CLOEXEC) != 0)
    {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (execFd, &error, sizeof (error));
        _exit (127);
    }

    reaperWake = wake[1];

    // Set while every signal is blocked, so that the end of a program that ends at once stays
    // pending until the loop below can hear it: setting the default action on a pending
    // SIGCHLD would throw it away.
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
    {
        const int error = errno;
        [[maybe_unused]] const auto written = ::write (execFd, &error, sizeof (error));
        _exit (127);
    }

    reapedProgram = program;
    writeRecord (programIdRecord, program);
    ::close (execFd);
    ::close (outputFd);
    ::close (errorFd);
    ::close (go[1]);

    // The signals that someone sends a process to end or wake it are passed on to the program;
    // its end wakes the loop below. A host that has gone cannot end the reaper through the
    // status pipe before it has cleaned up.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP && s != SIGCHLD)
            setSignal (s, SIG_DFL);

    for (auto s : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH })
        setSignal (s, forwardSignal);

    setSignal (SIGPIPE, SIG_IGN);

    sigset_t none;
    sigemptyset (&none);
    sigprocmask (SIG_SETMASK, &none, nullptr);

    int programStatus = 0;
    long programPeakKiB = 0;
    bool programEnded = false;
    pollfd fds[2] = { { wake[0], POLLIN, 0 }, { lifelineFd, POLLIN, 0 } };

    while (! programEnded)
    {
        if (poll (fds, 2, -1) < 0 && errno != EINTR)
            break;

        char ignored[64];
        while (::read (wake[0], ignored, sizeof (ignored)) > 0) {}

        // A byte from the host asks for the kill; the end of the lifeline means the host has
        // gone. Either way the program's group goes, while the program is still ours to name.
        if (fds[1].fd >= 0 && fds[1].revents != 0)
        {
            ::kill (-program, SIGKILL);
            ::kill (program, SIGKILL);
            fds[1].fd = -1;
        }

        int status = 0;
        struct rusage usage {};

        for (pid_t ended; (ended = wait4 (-1, &status, WNOHANG | __WALL, &usage)) != 0;)
        {
            if (ended < 0)
            {
                programEnded = programEnded || errno == ECHILD;
                break;
            }

            if (ended == program)
            {
                programStatus = status;
                programPeakKiB = usage.ru_maxrss;
                programEnded = true;
            }
        }
    }

    if (! inNamespace)
        endOrphans();

    writeRecord (programPeakRecord, (int) std::min (programPeakKiB, (long) std::numeric_limits<int>::max()));
    writeRecord (programStatusRecord, programStatus);
    _exit (0);
}

} // namespace telvor

#endif
