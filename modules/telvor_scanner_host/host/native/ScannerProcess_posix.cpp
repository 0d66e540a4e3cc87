#include "../ScannerProcess.h"

#include <cstring>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    constexpr int outputBatchMs = 10;

    // What the reaper writes on the status pipe: a kind, then a value.
    enum RecordKind : int { childPidRecord = 1, childStatusRecord = 2 };

    std::vector<std::string> buildEnvironment (const std::map<juce::String, juce::String>& overrides)
    {
        std::vector<std::string> result;

        for (auto** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            const auto name = juce::String (text.substr (0, text.find ('=')));

            if (overrides.find (name) == overrides.end())
                result.push_back (text);
        }

        for (const auto& [name, value] : overrides)
            if (value.isNotEmpty())
                result.push_back ((name + "=" + value).toStdString());

        return result;
    }

    std::vector<char*> pointersTo (std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;

        for (auto& s : strings)
            pointers.push_back (s.data());

        pointers.push_back (nullptr);
        return pointers;
    }

    //==============================================================================
    // Everything the reaper and the child need, made before clone(): in the copy of a
    // multi-threaded process that clone() makes, only system calls are safe.
    struct Plan
    {
        char* const* argv = nullptr;
        char* const* envp = nullptr;
        int outWrite = -1, errWrite = -1, execWrite = -1, statusWrite = -1, lifelineRead = -1;
        unsigned int maxFd = 1024;
        bool closeStandardStreams = false, pidNamespace = false, mapIds = false;
        pid_t host = 0;
        std::string uidMap, gidMap;
    };

    // The reaper's own state, which the signal handlers read. Only the reaper's copy is used.
    volatile pid_t reapedChild = 0;
    int reaperWake = -1;

    void forwardSignal (int signalNumber)
    {
        if (reapedChild > 0)
            ::kill (reapedChild, signalNumber);
    }

    void childChanged (int)
    {
        const auto saved = errno;
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write (reaperWake, &byte, 1);
        errno = saved;
    }

    pid_t rawFork (unsigned long flags)
    {
        // The library's fork() would run the host's fork handlers; a plain clone() runs none,
        // and what runs after it makes system calls only.
        return (pid_t) syscall (SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    }

    void writeAll (int fd, const void* data, size_t size)
    {
        [[maybe_unused]] const auto written = ::write (fd, data, size);
    }

    void writeRecord (int fd, RecordKind kind, int value)
    {
        const int record[2] = { kind, value };
        writeAll (fd, record, sizeof (record));
    }

    void writeFile (const char* path, const std::string& text)
    {
        const auto fd = ::open (path, O_WRONLY | O_CLOEXEC);

        if (fd >= 0)
        {
            writeAll (fd, text.data(), text.size());
            ::close (fd);
        }
    }

    // Closes every descriptor from 3 up but the ones given. Where close_range is missing (an
    // older kernel) or refused (a sandbox), one by one.
    void closeAllExcept (int* keep, int numKeep, unsigned int maxFd)
    {
        for (int i = 1; i < numKeep; ++i)
            for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j)
                std::swap (keep[j - 1], keep[j]);

        const auto closeRange = [maxFd] (unsigned int first, unsigned int last)
        {
            if (first <= last && close_range (first, last, 0) != 0)
                for (auto fd = first; fd <= last && fd < maxFd; ++fd)
                    ::close ((int) fd);
        };

        unsigned int next = 3;

        for (int i = 0; i < numKeep; ++i)
        {
            if (keep[i] < 3)
                continue;

            if ((unsigned int) keep[i] > next)
                closeRange (next, (unsigned int) keep[i] - 1);

            next = (unsigned int) keep[i] + 1;
        }

        closeRange (next, ~0u);
    }

    void setSignal (int signalNumber, void (*handler) (int), int flags = 0)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigaction (signalNumber, &action, nullptr);
    }

    // The host's own handlers must never run in a copy of it.
    void resetAllSignals()
    {
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                setSignal (s, SIG_DFL);
    }

    [[noreturn]] void runChild (const Plan& plan, pid_t reaper)
    {
        resetAllSignals();
        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);

        setpgid (0, 0);

        // The child goes with its reaper, whatever ends the reaper.
        prctl (PR_SET_PDEATHSIG, SIGKILL);

        if (getppid() != reaper)
            _exit (127);

        if (plan.closeStandardStreams)
        {
            ::close (0);
            ::close (1);
            ::close (2);
        }
        else
        {
            const auto devNull = ::open ("/dev/null", O_RDONLY);
            dup2 (devNull, 0);
            dup2 (plan.outWrite, 1);
            dup2 (plan.errWrite, 2);
        }

        // The framework opens its pipes without close-on-exec: without this, a scanner would
        // inherit the links of every other scanner that the host runs, and keep them open.
        // Only the exec pipe stays, and it closes on exec.
        int keep[] = { plan.execWrite };
        closeAllExcept (keep, 1, plan.maxFd);

        execve (plan.argv[0], plan.argv, plan.envp);

        const int error = errno;
        writeAll (plan.execWrite, &error, sizeof (error));
        _exit (127);
    }

    // Where no PID namespace ends them, the processes that the child left behind are ended
    // here: as a subreaper, this process inherits every orphan among its descendants, which
    // the system lists as its children.
    void endOrphans()
    {
        char path[64] = "/proc/self/task/";
        auto length = std::strlen (path);
        char digits[16];
        int numDigits = 0;

        for (auto self = getpid(); self > 0 && numDigits < 16; self /= 10)
            digits[numDigits++] = (char) ('0' + self % 10);

        for (int i = numDigits; --i >= 0;)
            path[length++] = digits[i];

        std::memcpy (path + length, "/children", 10);

        for (int round = 0; round < 10000; ++round)
        {
            const auto fd = ::open (path, O_RDONLY | O_CLOEXEC);

            if (fd < 0)
                return;

            char list[4096];
            const auto got = ::read (fd, list, sizeof (list) - 1);
            ::close (fd);

            if (got <= 0)
                return;

            pid_t orphans[512];
            int numOrphans = 0;
            pid_t value = 0;

            for (ssize_t i = 0; i <= got && numOrphans < 512; ++i)
            {
                if (i < got && list[i] >= '0' && list[i] <= '9')
                {
                    value = value * 10 + (list[i] - '0');
                }
                else if (value > 0)
                {
                    orphans[numOrphans++] = value;
                    value = 0;
                }
            }

            if (numOrphans == 0)
                return;

            // Our children until we reap them, so the ids cannot name anything else. Each one
            // killed hands its own children to us, and the next round takes those.
            for (int i = 0; i < numOrphans; ++i)
                ::kill (orphans[i], SIGKILL);

            for (int i = 0; i < numOrphans; ++i)
                waitpid (orphans[i], nullptr, __WALL);
        }
    }

    [[noreturn]] void runReaper (Plan& plan)
    {
        sigset_t all;
        sigfillset (&all);
        sigprocmask (SIG_SETMASK, &all, nullptr);
        resetAllSignals();
        setpgid (0, 0);
        prctl (PR_SET_NAME, "telvor-reaper");

        if (plan.pidNamespace)
        {
            // The reaper is the namespace's first process: when it ends, everything in it ends.
            prctl (PR_SET_PDEATHSIG, SIGKILL);
        }
        else
        {
            prctl (PR_SET_CHILD_SUBREAPER, 1);

            if (getppid() != plan.host)
                _exit (127);
        }

        if (plan.mapIds)
        {
            // The child keeps the user and group it had outside.
            writeFile ("/proc/self/setgroups", "deny");
            writeFile ("/proc/self/gid_map", plan.gidMap);
            writeFile ("/proc/self/uid_map", plan.uidMap);
        }

        // The host may have gone before the death signal was set up.
        pollfd host { plan.lifelineRead, POLLIN, 0 };

        if (poll (&host, 1, 0) != 0)
            _exit (127);

        int keep[] = { plan.outWrite, plan.errWrite, plan.execWrite, plan.statusWrite, plan.lifelineRead };
        closeAllExcept (keep, 5, plan.maxFd);

        int wake[2];

        if (pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            const int error = errno;
            writeAll (plan.execWrite, &error, sizeof (error));
            _exit (127);
        }

        reaperWake = wake[1];
        const auto self = getpid();
        const auto child = rawFork (0);

        if (child == 0)
            runChild (plan, self);

        if (child < 0)
        {
            const int error = errno;
            writeAll (plan.execWrite, &error, sizeof (error));
            _exit (127);
        }

        reapedChild = child;
        writeRecord (plan.statusWrite, childPidRecord, child);
        ::close (plan.execWrite);
        ::close (plan.outWrite);
        ::close (plan.errWrite);

        // The signals that someone sends a process to end or wake it are passed on to the
        // child; its end wakes the loop below. A host that has gone cannot end the reaper
        // through the status pipe before it has cleaned up.
        for (auto s : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH })
            setSignal (s, forwardSignal);

        setSignal (SIGCHLD, childChanged, SA_NOCLDSTOP);
        setSignal (SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset (&none);
        sigprocmask (SIG_SETMASK, &none, nullptr);

        int childStatus = 0;
        bool childEnded = false;
        pollfd fds[2] = { { wake[0], POLLIN, 0 }, { plan.lifelineRead, POLLIN, 0 } };

        while (! childEnded)
        {
            if (poll (fds, 2, -1) < 0 && errno != EINTR)
                break;

            char ignored[64];
            while (::read (wake[0], ignored, sizeof (ignored)) > 0) {}

            // A byte from the host asks for the kill; the end of the pipe means the host has
            // gone. Either way the child's group goes, while the child is still ours to name.
            if (fds[1].fd >= 0 && fds[1].revents != 0)
            {
                ::kill (-child, SIGKILL);
                ::kill (child, SIGKILL);
                fds[1].fd = -1;
            }

            int status = 0;

            for (pid_t ended; (ended = waitpid (-1, &status, WNOHANG | __WALL)) != 0;)
            {
                if (ended < 0)
                {
                    childEnded = childEnded || errno == ECHILD;
                    break;
                }

                if (ended == child)
                {
                    childStatus = status;
                    childEnded = true;
                }
            }
        }

        if (! plan.pidNamespace)
            endOrphans();

        writeRecord (plan.statusWrite, childStatusRecord, childStatus);
        _exit (0);
    }

    void closeAll (std::initializer_list<int> fds)
    {
        for (auto fd : fds)
            if (fd >= 0)
                ::close (fd);
    }
}

juce::Result ScannerProcess::start (const juce::File& executable, const Options& options, std::function<void()> onExit)
{
    jassert (pid == 0);

    std::vector<std::string> args { executable.getFullPathName().toStdString() };

    for (const auto& a : options.arguments)
        args.push_back (a.toStdString());

    auto env = buildEnvironment (options.environment);
    auto argv = pointersTo (args);
    auto envp = pointersTo (env);

    const auto fail = [&] (int error)
    {
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": " + juce::String (strerror (error)));
    };

    // Output and error; the exec pipe, on which a failed start is reported and which closes
    // by itself when the exec succeeds; the status pipe, on which the reaper says which child
    // it started and how it ended; and the lifeline, whose end tells the reaper that we have
    // gone, and on which a byte asks it to kill (a socket, so that writing to a reaper that
    // has gone raises no SIGPIPE here).
    int outPipe[2] = { -1, -1 }, errPipe[2] = { -1, -1 }, execPipe[2] = { -1, -1 }, statusPipe[2] = { -1, -1 }, lifelinePipe[2] = { -1, -1 };

    for (auto* p : { outPipe, errPipe, execPipe, statusPipe, lifelinePipe })
    {
        const auto made = p == lifelinePipe ? socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) : pipe2 (p, O_CLOEXEC);

        if (made != 0)
        {
            const auto error = errno;
            closeAll ({ outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1],
                        statusPipe[0], statusPipe[1], lifelinePipe[0], lifelinePipe[1] });
            return fail (error);
        }
    }

    Plan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.outWrite = outPipe[1];
    plan.errWrite = errPipe[1];
    plan.execWrite = execPipe[1];
    plan.statusWrite = statusPipe[1];
    plan.lifelineRead = lifelinePipe[0];
    plan.closeStandardStreams = options.closeStandardStreams;
    plan.host = getpid();
    plan.uidMap = std::to_string (geteuid()) + " " + std::to_string (geteuid()) + " 1\n";
    plan.gidMap = std::to_string (getegid()) + " " + std::to_string (getegid()) + " 1\n";

    const auto openMax = sysconf (_SC_OPEN_MAX);
    plan.maxFd = (unsigned int) (openMax > 0 ? openMax : 1024);

    // A PID namespace needs the privilege to make one: root has it; anyone else gets it
    // inside a user namespace of their own, where the system allows those. Failing both,
    // the reaper holds the child as a subreaper.
    struct Attempt { unsigned long flags; bool mapIds; };
    std::vector<Attempt> attempts;

    if (options.usePidNamespace)
    {
        if (geteuid() == 0)
            attempts.push_back ({ CLONE_NEWPID, false });

        attempts.push_back ({ CLONE_NEWUSER | CLONE_NEWPID, true });
    }

    attempts.push_back ({ 0, false });

    pid_t reaper = -1;
    int cloneError = 0;

    for (const auto& attempt : attempts)
    {
        plan.pidNamespace = attempt.flags != 0;
        plan.mapIds = attempt.mapIds;
        reaper = rawFork (attempt.flags);

        if (reaper == 0)
            runReaper (plan);

        if (reaper > 0)
            break;

        cloneError = errno;
    }

    closeAll ({ outPipe[1], errPipe[1], execPipe[1], statusPipe[1], lifelinePipe[0] });

    int execError = 0;
    ssize_t got = -1;

    if (reaper > 0)
        do { got = ::read (execPipe[0], &execError, sizeof (execError)); } while (got < 0 && errno == EINTR);

    ::close (execPipe[0]);

    int record[2] = { 0, 0 };

    if (reaper > 0 && got == 0)
        do { got = ::read (statusPipe[0], record, sizeof (record)); } while (got < 0 && errno == EINTR);

    if (reaper < 0 || got != (ssize_t) sizeof (record) || record[0] != childPidRecord)
    {
        closeAll ({ outPipe[0], errPipe[0], statusPipe[0], lifelinePipe[1] });

        if (reaper > 0)
            waitpid (reaper, nullptr, 0);

        return fail (reaper < 0 ? cloneError : (got == (ssize_t) sizeof (execError) ? execError : EIO));
    }

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = reaper;
        containment = plan.pidNamespace ? Containment::pidNamespace : Containment::subreaper;
        lifeline = lifelinePipe[1];
        running = true;
        exitCallback = std::move (onExit);
    }

    reader = std::thread ([this, out = outPipe[0], err = errPipe[0], status = statusPipe[0]] { readOutput (out, err, status); });
    return juce::Result::ok();
}

void ScannerProcess::readOutput (int outFd, int errFd, int statusFd)
{
    pollfd fds[2] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    OutputTail* tails[2] = { &output, &errors };
    int open = 2;
    bool collected = false;
    char buffer[8192];
    bool behind = false;

    while (! collected)
    {
        // Poll with a short time-out: a grandchild may hold the pipes open after the child
        // has ended, so its end is noticed through waitid too, not only through end of file.
        if (open > 0 && poll (fds, 2, 100) > 0)
        {
            // The scanner writes a line at a time; taking them a few at a time spares both
            // processes a wake-up per line. While a read fills the whole buffer, more is
            // waiting, and a child that writes that fast is read without pauses.
            if (! behind)
                std::this_thread::sleep_for (std::chrono::milliseconds (outputBatchMs));

            behind = false;

            for (int i = 0; i < 2; ++i)
            {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;

                const auto n = ::read (fds[i].fd, buffer, sizeof (buffer));
                behind = behind || n == (ssize_t) sizeof (buffer);

                if (n > 0)
                {
                    const std::lock_guard<std::mutex> l (lock);
                    tails[i]->append (buffer, (size_t) n);
                    changed.notify_all();
                }
                else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                {
                    ::close (fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }

        // Look without reaping: the id stays ours until it is reaped under the lock below.
        siginfo_t info {};
        const auto result = waitid (P_PID, (id_t) pid, &info, WEXITED | WNOWAIT | (open > 0 ? WNOHANG : 0));
        collected = (result == 0 && info.si_pid == pid) || (result < 0 && errno == ECHILD);
    }

    int status = 0;
    bool reaped = false;
    rusage usage {};

    {
        const std::lock_guard<std::mutex> l (lock);
        reaped = wait4 (pid, &status, 0, &usage) == pid;
        running = false;
        ::close (lifeline);
        lifeline = -1;
    }

    // Whatever the child wrote just before it ended is still in the pipes. What it left
    // running may have kept them open, so no more than this is read.
    size_t drained = 0;
    constexpr size_t drainLimit = 1 << 20;

    for (int i = 0; i < 2; ++i)
    {
        if (fds[i].fd < 0)
            continue;

        fcntl (fds[i].fd, F_SETFL, O_NONBLOCK);

        while (drained < drainLimit)
        {
            const auto n = ::read (fds[i].fd, buffer, sizeof (buffer));

            if (n <= 0)
                break;

            drained += (size_t) n;
            const std::lock_guard<std::mutex> l (lock);
            tails[i]->append (buffer, (size_t) n);
        }

        ::close (fds[i].fd);
    }

    // The child's own end, as its reaper saw it; a reaper that was killed itself (as kill()
    // does in a namespace) has none to give, and its own end stands for the child's.
    fcntl (statusFd, F_SETFL, O_NONBLOCK);

    for (int record[2]; ::read (statusFd, record, sizeof (record)) == (ssize_t) sizeof (record);)
        if (record[0] == childStatusRecord)
            status = record[1];

    ::close (statusFd);

    {
        const std::lock_guard<std::mutex> l (lock);
        peakMemory = reaped ? (juce::int64) usage.ru_maxrss * 1024 : 0;
    }

    finishReading (reaped && WIFEXITED (status) ? WEXITSTATUS (status) : -1, reaped && WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}

void ScannerProcess::sendSignal (int signalNumber)
{
    const std::lock_guard<std::mutex> l (lock);

    // The reaper passes the signal on; it is reaped only under this lock, so while running is
    // true the id still names it.
    if (running)
        ::kill (pid, signalNumber);
}

void ScannerProcess::kill()
{
    const std::lock_guard<std::mutex> l (lock);

    if (! running)
        return;

    // In a namespace, the reaper's end ends everything in it. Under a subreaper, the reaper
    // kills the child's group and then the orphans, which it alone can name safely.
    if (containment == Containment::pidNamespace)
    {
        ::kill (pid, SIGKILL);
    }
    else
    {
        const char byte = 1;
        send (lifeline, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

juce::String ScannerProcess::describeEnd() const
{
    const std::lock_guard<std::mutex> l (lock);

    if (terminationSignal != 0)
        return "killed by signal " + juce::String (terminationSignal) + " (" + juce::String (strsignal (terminationSignal)) + ")";

    return "exit status " + juce::String (exitCode);
}

void ScannerProcess::closeNativeHandles()
{
    if (lifeline >= 0)
        ::close (lifeline);

    lifeline = -1;
}
