#include "../ScannerProcess.h"
#include "ChildClone.h"
#include "ProcessTree.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace telvor::detail
{

namespace
{
    constexpr int outputBatchMs = 10;
    constexpr int startTimeoutMs = 10000;
    constexpr int watchIntervalMs = 100;
    constexpr int reaperGraceMs = 2000;

    void closeAll (std::initializer_list<int> fds)
    {
        for (auto fd : fds)
            if (fd >= 0)
                ::close (fd);
    }

    // Reads what a pipe holds, waiting for it for at most the time given; -1 on a time-out.
    ssize_t readWithin (int fd, void* data, size_t size, int timeoutMs)
    {
        pollfd readable { fd, POLLIN, 0 };

        if (poll (&readable, 1, timeoutMs) <= 0)
            return -1;

        ssize_t got;
        do { got = ::read (fd, data, size); } while (got < 0 && errno == EINTR);
        return got;
    }

    // Output and error; the exec pipe, on which a failed start is reported and which closes by
    // itself when the program starts; the status pipe, on which the reaper says which child it
    // started and how it ended; and the lifeline, whose end tells the reaper that we have gone,
    // and on which a byte asks it to kill (a socket, so that writing to a reaper that has gone
    // raises no SIGPIPE here). [0] is the end that is read, [1] the end that is written.
    struct Pipes
    {
        int out[2] = { -1, -1 }, err[2] = { -1, -1 }, exec[2] = { -1, -1 }, status[2] = { -1, -1 }, lifeline[2] = { -1, -1 };

        int open()
        {
            for (auto* p : { out, err, exec, status, lifeline })
            {
                if ((p == lifeline ? socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) : pipe2 (p, O_CLOEXEC)) != 0)
                {
                    const auto error = errno;
                    closeAll ({ out[0], out[1], err[0], err[1], exec[0], exec[1], status[0], status[1], lifeline[0], lifeline[1] });
                    return error;
                }
            }

            return 0;
        }
    };

    ChildClone::Plan planFor (const ScannerProcess::Options& options, const Pipes& pipes, char* const* argv, char* const* envp)
    {
        ChildClone::Plan plan;
        plan.argv = argv;
        plan.envp = envp;
        plan.outWrite = options.closeStandardStreams ? -1 : pipes.out[1];
        plan.errWrite = options.closeStandardStreams ? -1 : pipes.err[1];
        plan.execWrite = pipes.exec[1];
        plan.statusWrite = pipes.status[1];
        plan.lifelineRead = pipes.lifeline[0];
        plan.closeStandardStreams = options.closeStandardStreams;
        plan.viaReaper = options.reaper != juce::File();
        plan.host = getpid();
        plan.uidMap = std::to_string (geteuid()) + " " + std::to_string (geteuid()) + " 1\n";
        plan.gidMap = std::to_string (getegid()) + " " + std::to_string (getegid()) + " 1\n";

        const auto openMax = sysconf (_SC_OPEN_MAX);
        plan.maxFd = (unsigned int) (openMax > 0 ? openMax : 1024);

        if (options.limits.openFiles > 0)
            plan.limits[plan.numLimits++] = { RLIMIT_NOFILE, (juce::uint64) options.limits.openFiles };

        if (options.limits.fileSizeBytes > 0)
            plan.limits[plan.numLimits++] = { RLIMIT_FSIZE, (juce::uint64) options.limits.fileSizeBytes };

        plan.processLimit = options.limits.processes > 0 ? (juce::uint64) options.limits.processes : 0;
        return plan;
    }

    // A PID namespace needs the privilege to make one, which anyone has inside a user namespace
    // of their own, where the system allows those; there the namespace counts the scanner's
    // processes on its own, and root loses its power over other users' files. Root can make a
    // PID namespace without one. Failing both, the reaper holds the program as a subreaper
    // (the reaper's mode, argv[2], says which).
    pid_t cloneHeld (ChildClone::Plan& plan, std::vector<char*>& argv, bool usePidNamespace, int& cloneError)
    {
        struct Attempt { unsigned long flags; bool mapIds; };
        std::vector<Attempt> attempts;

        if (plan.viaReaper && usePidNamespace)
        {
            attempts.push_back ({ CLONE_NEWUSER | CLONE_NEWPID, true });

            if (geteuid() == 0)
                attempts.push_back ({ CLONE_NEWPID, false });
        }

        attempts.push_back ({ 0, false });
        static std::string subreaperMode = ScannerReaper::subreaperMode;

        for (const auto& attempt : attempts)
        {
            plan.pidNamespace = attempt.flags != 0;
            plan.mapIds = attempt.mapIds;

            if (plan.viaReaper && ! plan.pidNamespace)
                argv[2] = subreaperMode.data();

            if (const auto child = ChildClone::start (attempt.flags, plan); child > 0)
                return child;

            cloneError = errno;
        }

        return -1;
    }
}

juce::Result ScannerProcess::start (const juce::File& executable, const Options& options, std::function<void()> onExit)
{
    jassert (pid == 0);

    const auto viaReaper = options.reaper != juce::File();
    std::vector<std::string> args;

    if (viaReaper)
        args = { options.reaper.getFullPathName().toStdString(), ScannerReaper::argument, ScannerReaper::namespaceMode,
                 options.closeStandardStreams ? ScannerReaper::closedStreams : ScannerReaper::pipedStreams, "--" };

    args.push_back (executable.getFullPathName().toStdString());

    for (const auto& a : options.arguments)
        args.push_back (a.toStdString());

    auto env = ChildClone::environmentWith (options.environment);
    auto argv = ChildClone::pointersTo (args);
    auto envp = ChildClone::pointersTo (env);

    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": " + reason);
    };

    Pipes pipes;

    if (const auto error = pipes.open(); error != 0)
        return fail (strerror (error));

    auto plan = planFor (options, pipes, argv.data(), envp.data());
    int cloneError = 0;
    const auto child = cloneHeld (plan, argv, options.usePidNamespace, cloneError);
    closeAll ({ pipes.out[1], pipes.err[1], pipes.exec[1], pipes.status[1], pipes.lifeline[0] });

    // The exec pipe closes when the program has started, or says why it could not. A program
    // given as the reaper that is not one may hold it open: that is bounded.
    int execError = 0;
    const auto gotExec = child > 0 ? readWithin (pipes.exec[0], &execError, sizeof (execError), startTimeoutMs) : -1;
    ::close (pipes.exec[0]);

    int record[2] = { 0, 0 };
    const auto gotRecord = viaReaper && gotExec == 0 ? readWithin (pipes.status[0], record, sizeof (record), 0) : 0;

    if (gotExec != 0 || (viaReaper && (gotRecord != (ssize_t) sizeof (record) || record[0] != ScannerReaper::programIdRecord)))
    {
        closeAll ({ pipes.out[0], pipes.err[0], pipes.status[0], pipes.lifeline[1] });

        if (child > 0)
        {
            ::kill (child, SIGKILL);
            waitpid (child, nullptr, 0);
        }

        if (child < 0)
            return fail (strerror (cloneError));

        if (gotExec == (ssize_t) sizeof (execError))
            return fail (strerror (execError));

        return fail (viaReaper ? options.reaper.getFullPathName() + " is not a scanner: it did not start it as a scanner's reaper does"
                               : juce::String ("it did not start in time"));
    }

    if (! viaReaper)
        closeAll ({ pipes.status[0] });

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = child;
        programId = viaReaper ? record[1] : child;
        limits = options.limits;
        containment = ! viaReaper ? Containment::processGroup
                    : plan.pidNamespace ? Containment::pidNamespace : Containment::subreaper;
        lifeline = pipes.lifeline[1];
        running = true;
        exitCallback = std::move (onExit);
    }

    return startReading (pipes.out[0], pipes.err[0], viaReaper ? pipes.status[0] : -1, fail);
}

juce::Result ScannerProcess::startReading (int outFd, int errFd, int statusFd, const std::function<juce::Result (const juce::String&)>& fail)
{
    try
    {
        reader = std::thread ([this, outFd, errFd, statusFd] { readOutput (outFd, errFd, statusFd); });
        return juce::Result::ok();
    }
    catch (const std::system_error& e)
    {
        // Without its reader nobody would collect it: it goes at once, with what it started.
        kill();
        waitpid (pid, nullptr, 0);
        closeAll ({ outFd, errFd, statusFd });

        const std::lock_guard<std::mutex> l (lock);
        closeNativeHandles();
        pid = 0;
        running = false;
        containment = Containment::none;
        exitCallback = nullptr;
        return fail ("could not start a thread to read it: " + juce::String (e.what()));
    }
}

void ScannerProcess::readOutput (int outFd, int errFd, int statusFd)
{
    pollfd fds[2] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    int open = 2;
    bool collected = false, behind = false;

    while (! collected)
    {
        watchBounds();
        escalateKill();

        // Poll with a short time-out: a grandchild may hold the pipes open after the child
        // has ended, so its end is noticed through waitid too, not only through end of file.
        if (open == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (watchIntervalMs));
        else if (poll (fds, 2, watchIntervalMs) > 0)
            open -= readWhatCame (fds, behind);

        // Look without reaping: the id stays ours until it is reaped under the lock below.
        siginfo_t info {};
        const auto result = waitid (P_PID, (id_t) pid, &info, WEXITED | WNOWAIT | WNOHANG);
        collected = (result == 0 && info.si_pid == pid) || (result < 0 && errno == ECHILD);
    }

    int status = 0;
    bool reaped = false;
    rusage usage {};

    {
        const std::lock_guard<std::mutex> l (lock);

        // Without a reaper, whatever the child started in its group goes with it. Until the
        // child is reaped, its id (and so its group's) cannot name anything else.
        if (containment == Containment::processGroup)
            ::kill (-pid, SIGKILL);

        reaped = wait4 (pid, &status, 0, &usage) == pid;
        running = false;
        ::close (lifeline);
        lifeline = -1;
    }

    drainOutput (fds);
    juce::int64 programPeak = 0;

    if (statusFd >= 0)
        readReaperStatus (statusFd, status, programPeak);

    {
        const std::lock_guard<std::mutex> l (lock);
        // A child forked from this process counts what this process held at the time as its
        // own, so only a reaper, a fresh process, can tell the program's own peak.
        peakMemory = statusFd >= 0 ? programPeak : (reaped ? (juce::int64) usage.ru_maxrss * 1024 : 0);

        if (reaped && WIFSIGNALED (status) && WTERMSIG (status) == SIGXFSZ && boundReachedReason.isEmpty())
            boundReachedReason = "went past its bound of " + ScannerLimits::describeBytes (limits.fileSizeBytes) + " on the size of a file it writes";
    }

    finishReading (reaped && WIFEXITED (status) ? WEXITSTATUS (status) : -1, reaped && WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}

int ScannerProcess::readWhatCame (pollfd* fds, bool& behind)
{
    OutputTail* tails[2] = { &output, &errors };
    char buffer[8192];
    int ended = 0;

    // The scanner writes a line at a time; taking them a few at a time spares both processes a
    // wake-up per line. While a read fills the whole buffer, more is waiting, and a child that
    // writes that fast is read without pauses.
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
            ++ended;
        }
    }

    return ended;
}

void ScannerProcess::drainOutput (pollfd* fds)
{
    // Whatever the child wrote just before it ended is still in the pipes. What it left running
    // may have kept them open, so no more than this is read.
    OutputTail* tails[2] = { &output, &errors };
    char buffer[8192];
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
}

void ScannerProcess::readReaperStatus (int statusFd, int& status, juce::int64& programPeak)
{
    // The program's own end, as its reaper saw it; a reaper that was killed itself (as kill()
    // does in a namespace) has none to give, and its own end stands for the program's.
    fcntl (statusFd, F_SETFL, O_NONBLOCK);

    // The reaper writes three records; more are read no further than that.
    constexpr int maxRecords = 8;
    int record[2] = {};

    for (int i = 0; i < maxRecords && ::read (statusFd, record, sizeof (record)) == (ssize_t) sizeof (record); ++i)
    {
        if (record[0] == ScannerReaper::programStatusRecord)
            status = record[1];
        else if (record[0] == ScannerReaper::programPeakRecord)
            programPeak = (juce::int64) record[1] * 1024;
    }

    ::close (statusFd);
}

void ScannerProcess::watchBounds()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (now - lastBoundsCheck < watchIntervalMs)
        return;

    lastBoundsCheck = now;

    if (limits.memoryBytes <= 0 && limits.processes <= 0 && limits.openFiles <= 0)
        return;

    const auto use = ProcessTree::useOf (pid, limits.openFiles > 0);

    if (limits.memoryBytes > 0 && use.residentBytes > limits.memoryBytes)
        boundReached ("went past its memory bound of " + ScannerLimits::describeBytes (limits.memoryBytes));
    else if (limits.processes > 0 && use.tasks >= limits.processes)
        boundReached ("reached its bound of " + juce::String (limits.processes) + " processes and threads");
    else if (limits.openFiles > 0 && use.mostOpenFiles >= limits.openFiles)
        boundReached ("reached its bound of " + juce::String (limits.openFiles) + " open files");
}

juce::Array<int> ScannerProcess::getProcessIds() const
{
    const std::lock_guard<std::mutex> l (lock);
    juce::Array<int> ids;

    // Only while it runs: once reaped, the id may name another process.
    if (running)
        for (const auto process : ProcessTree::under (pid))
            ids.add ((int) process);

    return ids;
}

void ScannerProcess::escalateKill()
{
    const std::lock_guard<std::mutex> l (lock);

    if (escalated || killAskedAt < 0 || juce::Time::getMillisecondCounterHiRes() - killAskedAt < reaperGraceMs)
        return;

    // The reaper did not act: it was stopped, or is stuck. What it holds is killed by name,
    // the program and its group first (the reaper has not reaped the program, so its id is
    // still the program's), then the reaper. What left the program's group may outlive it.
    escalated = true;

    if (programId > 0 && ProcessTree::parentOf (programId) == pid)
    {
        ::kill (-programId, SIGKILL);
        ::kill (programId, SIGKILL);
    }

    ::kill (pid, SIGKILL);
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
    // kills the program's group and then the orphans, which it alone can name safely. Without
    // a reaper, the group is all there is.
    if (containment == Containment::pidNamespace)
    {
        ::kill (pid, SIGKILL);
    }
    else if (containment == Containment::subreaper)
    {
        // The reaper shares its user's PID namespace, where the plug-in can stop it: if it has
        // not acted within a grace, the reader kills what it can name (escalateKill()).
        const char byte = 1;
        send (lifeline, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (killAskedAt < 0)
            killAskedAt = juce::Time::getMillisecondCounterHiRes();
    }
    else
    {
        ::kill (-pid, SIGKILL);
        ::kill (pid, SIGKILL);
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

} // namespace telvor::detail
