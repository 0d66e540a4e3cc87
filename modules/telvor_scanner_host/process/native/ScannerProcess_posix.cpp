#include "../ScannerProcess.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <algorithm>
#include <cstring>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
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

namespace telvor::detail
{

namespace
{
    constexpr int outputBatchMs = 10;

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
    // Everything the new process needs, made before clone(): in the copy of a multi-threaded
    // process that clone() makes, only system calls are safe until it starts its program.
    struct Plan
    {
        char* const* argv = nullptr;
        char* const* envp = nullptr;
        int outWrite = -1, errWrite = -1, execWrite = -1, statusWrite = -1, lifelineRead = -1;
        unsigned int maxFd = 1024;
        bool closeStandardStreams = false, viaReaper = false, pidNamespace = false, mapIds = false;
        pid_t host = 0;
        std::string uidMap, gidMap;

        // Resource limits set in the new process, soft and hard alike, so that nothing it runs
        // can raise them; the process count only where a user namespace of its own counts it.
        struct Limit { int resource; juce::uint64 value; };
        Limit limits[3] {};
        int numLimits = 0;
        juce::uint64 processLimit = 0;
    };

    pid_t rawFork (unsigned long flags)
    {
        // The library's fork() would run the host's fork handlers; a plain clone() runs none.
        return (pid_t) syscall (SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    }

    // What the copy that clone() makes calls, until it starts its program: the system's calls
    // themselves, made through syscall(). The library's wrappers may be taken over by tools
    // such as the sanitizers, which keep state that a copy of a multi-threaded process cannot
    // trust, and may hold locks that another thread held at the moment of the copy.
    namespace Bare
    {
        long call (long number, long a = 0, long b = 0, long c = 0, long d = 0)
        {
            return syscall (number, a, b, c, d);
        }

        void close (int fd)                     { call (SYS_close, fd); }
        int dup (int from, int to)              { return from == to ? to : (int) call (SYS_dup3, from, to, 0); }
        int duplicateAbove (int fd, int lowest) { return (int) call (SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest); }
        void setCloseOnExec (int fd)            { call (SYS_fcntl, fd, F_SETFD, FD_CLOEXEC); }
        int open (const char* path, int flags)  { return (int) call (SYS_openat, AT_FDCWD, (long) path, flags); }
        void write (int fd, const void* data, size_t size) { call (SYS_write, fd, (long) data, (long) size); }
        [[noreturn]] void exit (int status)     { for (;;) call (SYS_exit_group, status); }

        bool hasInput (int fd)
        {
            pollfd p { fd, POLLIN, 0 };
            timespec none {};
            return call (SYS_ppoll, (long) &p, 1, (long) &none, 0) != 0;
        }

        // The kernel's own layout of a signal action, which the library's is not.
        struct KernelSignalAction
        {
            void (*handler) (int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        };

        void resetSignals()
        {
            const KernelSignalAction defaultAction { SIG_DFL, 0, nullptr, 0 };

            for (int s = 1; s < 65; ++s)
                if (s != SIGKILL && s != SIGSTOP)
                    call (SYS_rt_sigaction, s, (long) &defaultAction, 0, sizeof (unsigned long));

            const unsigned long none = 0;
            call (SYS_rt_sigprocmask, SIG_SETMASK, (long) &none, 0, sizeof (none));
        }
    }

    void writeFile (const char* path, const std::string& text)
    {
        const auto fd = Bare::open (path, O_WRONLY | O_CLOEXEC);

        if (fd >= 0)
        {
            Bare::write (fd, text.data(), text.size());
            Bare::close (fd);
        }
    }

    // Closes every descriptor from the first up. Where close_range is missing (an older
    // kernel) or refused (a sandbox), one by one.
    void closeFrom (unsigned int first, unsigned int maxFd)
    {
        if (Bare::call (SYS_close_range, first, ~0u, 0) != 0)
            for (auto fd = first; fd < maxFd; ++fd)
                Bare::close ((int) fd);
    }

    // Puts each descriptor at the place given (in two steps, so that none is overwritten
    // before it has been moved), and closes every other one from 3 up. A negative source
    // leaves its place closed.
    void arrangeDescriptors (std::initializer_list<std::pair<int, int>> moves, unsigned int maxFd)
    {
        int moved[8];
        int count = 0, highest = 2;

        for (const auto& [from, to] : moves)
        {
            moved[count++] = from >= 0 ? Bare::duplicateAbove (from, 64) : -1;
            highest = std::max (highest, to);
        }

        count = 0;

        for (const auto& [from, to] : moves)
        {
            if (moved[count] >= 0)
                Bare::dup (moved[count], to);
            else
                Bare::close (to);

            ++count;
        }

        closeFrom ((unsigned int) highest + 1, maxFd);
    }

    // The new process, before it becomes its program (or the reaper that runs the program).
    [[noreturn]] void startInClone (const Plan& plan)
    {
        Bare::call (SYS_setpgid, 0, 0);

        if (plan.pidNamespace)
        {
            // The reaper is the namespace's first process: when it ends, everything in it ends.
            Bare::call (SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);

            if (plan.mapIds)
            {
                // The program keeps the user and group it had outside.
                writeFile ("/proc/self/setgroups", "deny");
                writeFile ("/proc/self/gid_map", plan.gidMap);
                writeFile ("/proc/self/uid_map", plan.uidMap);
            }
        }
        else
        {
            // Without a reaper, a child must not outlive its coordinator, whatever ends the
            // coordinator; a reaper under a subreaper learns of that from the lifeline.
            if (! plan.viaReaper)
                Bare::call (SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);

            if (Bare::call (SYS_getppid) != plan.host)
                Bare::exit (127);
        }

        // The bounds, inherited by the reaper's program and all it starts. When memory runs
        // out, the system's killer takes a scanner before its host.
        const auto setLimit = [] (int resource, juce::uint64 value)
        {
            const juce::uint64 both[2] = { value, value };
            Bare::call (SYS_prlimit64, 0, resource, (long) both, 0);
        };

        for (int i = 0; i < plan.numLimits; ++i)
            setLimit (plan.limits[i].resource, plan.limits[i].value);

        if (plan.mapIds && plan.processLimit > 0)
            setLimit (RLIMIT_NPROC, plan.processLimit);

        writeFile ("/proc/self/oom_score_adj", "1000\n");

        if (plan.viaReaper)
        {
            // The host may have gone before the death signal was set up.
            if (Bare::hasInput (plan.lifelineRead))
                Bare::exit (127);

            // The reaper's own standard streams are nobody's.
            const auto devNull = Bare::open ("/dev/null", O_RDWR);
            Bare::dup (devNull, 0);
            Bare::dup (devNull, 1);
            Bare::dup (devNull, 2);

            arrangeDescriptors ({ { plan.statusWrite, ScannerReaper::statusFd },
                                  { plan.lifelineRead, ScannerReaper::lifelineFd },
                                  { plan.execWrite, ScannerReaper::execFd },
                                  { plan.outWrite, ScannerReaper::outputFd },
                                  { plan.errWrite, ScannerReaper::errorFd } }, plan.maxFd);

            Bare::call (SYS_execve, (long) plan.argv[0], (long) plan.argv, (long) plan.envp);
            const int error = errno;
            Bare::write (ScannerReaper::execFd, &error, sizeof (error));
            Bare::exit (127);
        }

        Bare::resetSignals();

        if (plan.closeStandardStreams)
        {
            Bare::close (0);
            Bare::close (1);
            Bare::close (2);
        }
        else
        {
            const auto devNull = Bare::open ("/dev/null", O_RDONLY);
            Bare::dup (devNull, 0);
            Bare::dup (plan.outWrite, 1);
            Bare::dup (plan.errWrite, 2);
        }

        // The framework opens its pipes without close-on-exec: without this, a scanner would
        // inherit the links of every other scanner that the host runs, and keep them open.
        // Only the exec pipe stays, and it closes on exec.
        arrangeDescriptors ({ { plan.execWrite, 3 } }, plan.maxFd);
        Bare::setCloseOnExec (3);

        Bare::call (SYS_execve, (long) plan.argv[0], (long) plan.argv, (long) plan.envp);
        const int error = errno;
        Bare::write (3, &error, sizeof (error));
        Bare::exit (127);
    }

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

    constexpr int startTimeoutMs = 10000;
    constexpr int watchIntervalMs = 100;
    constexpr int reaperGraceMs = 2000;

    // What the processes under a scanner hold, read from /proc, which names them as this
    // process sees them whatever namespace they run in.
    struct TreeUse
    {
        juce::int64 residentBytes = 0;
        int tasks = 0, mostOpenFiles = 0;
    };

    int countEntries (const std::string& folder)
    {
        int count = 0;

        if (auto* listing = opendir (folder.c_str()))
        {
            while (auto* entry = readdir (listing))
                if (entry->d_name[0] != '.')
                    ++count;

            closedir (listing);
        }

        return count;
    }

    // A process's parent, as /proc/ID/stat says after the name in parentheses (which may
    // hold anything): "ID (NAME) STATE PPID ...".
    pid_t parentOf (pid_t process)
    {
        char text[512] {};

        if (FILE* stat = std::fopen (("/proc/" + std::to_string (process) + "/stat").c_str(), "re"))
        {
            [[maybe_unused]] const auto got = std::fread (text, 1, sizeof (text) - 1, stat);
            std::fclose (stat);
        }

        const auto* nameEnd = std::strrchr (text, ')');
        char state = 0;
        int parent = 0;
        return nameEnd != nullptr && std::sscanf (nameEnd + 1, " %c %d", &state, &parent) == 2 ? (pid_t) parent : 0;
    }

    // The processes under root (itself first) and how many threads they run, as each
    // thread lists the children it started; a tree that keeps growing is taken in part.
    std::vector<pid_t> processesUnder (pid_t root, int* numTasks = nullptr)
    {
        constexpr size_t maxProcesses = 4096;
        std::vector<pid_t> processes { root };
        int tasksSeen = 0;

        for (size_t i = 0; i < processes.size() && processes.size() < maxProcesses; ++i)
        {
            const auto folder = "/proc/" + std::to_string (processes[i]) + "/task";

            if (auto* tasks = opendir (folder.c_str()))
            {
                while (auto* task = readdir (tasks))
                {
                    if (task->d_name[0] == '.')
                        continue;

                    ++tasksSeen;

                    if (FILE* children = std::fopen ((folder + "/" + task->d_name + "/children").c_str(), "re"))
                    {
                        for (int child; std::fscanf (children, "%d", &child) == 1;)
                            processes.push_back ((pid_t) child);

                        std::fclose (children);
                    }
                }

                closedir (tasks);
            }
        }

        if (numTasks != nullptr)
            *numTasks = tasksSeen;

        return processes;
    }

    TreeUse useOfTree (pid_t root, bool countOpenFiles)
    {
        static const auto pageSize = (juce::int64) sysconf (_SC_PAGESIZE);

        TreeUse use;

        for (const auto process : processesUnder (root, &use.tasks))
        {
            const auto folder = "/proc/" + std::to_string (process);

            if (FILE* statm = std::fopen ((folder + "/statm").c_str(), "re"))
            {
                long long size = 0, resident = 0;

                if (std::fscanf (statm, "%lld %lld", &size, &resident) == 2)
                    use.residentBytes += resident * pageSize;

                std::fclose (statm);
            }

            if (countOpenFiles)
                use.mostOpenFiles = std::max (use.mostOpenFiles, countEntries (folder + "/fd"));
        }

        return use;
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

    auto env = buildEnvironment (options.environment);
    auto argv = pointersTo (args);
    auto envp = pointersTo (env);
    std::string subreaperMode = ScannerReaper::subreaperMode;

    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": " + reason);
    };

    // Output and error; the exec pipe, on which a failed start is reported and which closes
    // by itself when the program starts; the status pipe, on which the reaper says which child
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
            return fail (strerror (error));
        }
    }

    Plan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.outWrite = options.closeStandardStreams ? -1 : outPipe[1];
    plan.errWrite = options.closeStandardStreams ? -1 : errPipe[1];
    plan.execWrite = execPipe[1];
    plan.statusWrite = statusPipe[1];
    plan.lifelineRead = lifelinePipe[0];
    plan.closeStandardStreams = options.closeStandardStreams;
    plan.viaReaper = viaReaper;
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

    // A PID namespace needs the privilege to make one, which anyone has inside a user
    // namespace of their own, where the system allows those; there the namespace counts the
    // scanner's processes on its own, and root loses its power over other users' files. Root
    // can make a PID namespace without one. Failing both, the reaper holds the program as a
    // subreaper.
    struct Attempt { unsigned long flags; bool mapIds; };
    std::vector<Attempt> attempts;

    if (viaReaper && options.usePidNamespace)
    {
        attempts.push_back ({ CLONE_NEWUSER | CLONE_NEWPID, true });

        if (geteuid() == 0)
            attempts.push_back ({ CLONE_NEWPID, false });
    }

    attempts.push_back ({ 0, false });

    pid_t child = -1;
    int cloneError = 0;

    for (const auto& attempt : attempts)
    {
        plan.pidNamespace = attempt.flags != 0;
        plan.mapIds = attempt.mapIds;

        if (viaReaper && ! plan.pidNamespace)
            argv[2] = subreaperMode.data();

        child = rawFork (attempt.flags);

        if (child == 0)
            startInClone (plan);

        if (child > 0)
            break;

        cloneError = errno;
    }

    closeAll ({ outPipe[1], errPipe[1], execPipe[1], statusPipe[1], lifelinePipe[0] });

    // The exec pipe closes when the program has started, or says why it could not. A program
    // given as the reaper that is not one may hold it open: that is bounded.
    int execError = 0;
    const auto gotExec = child > 0 ? readWithin (execPipe[0], &execError, sizeof (execError), startTimeoutMs) : -1;
    ::close (execPipe[0]);

    int record[2] = { 0, 0 };
    const auto gotRecord = viaReaper && gotExec == 0 ? readWithin (statusPipe[0], record, sizeof (record), 0) : 0;
    const auto started = gotExec == 0 && (! viaReaper || (gotRecord == (ssize_t) sizeof (record) && record[0] == ScannerReaper::programIdRecord));

    if (! started)
    {
        closeAll ({ outPipe[0], errPipe[0], statusPipe[0], lifelinePipe[1] });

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
        closeAll ({ statusPipe[0] });

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = child;
        programId = viaReaper ? record[1] : child;
        limits = options.limits;
        containment = ! viaReaper ? Containment::processGroup
                    : plan.pidNamespace ? Containment::pidNamespace : Containment::subreaper;
        lifeline = lifelinePipe[1];
        running = true;
        exitCallback = std::move (onExit);
    }

    try
    {
        reader = std::thread ([this, out = outPipe[0], err = errPipe[0], status = viaReaper ? statusPipe[0] : -1] { readOutput (out, err, status); });
    }
    catch (const std::system_error& e)
    {
        // Without its reader nobody would collect it: it goes at once, with what it started.
        kill();
        waitpid (child, nullptr, 0);
        closeAll ({ outPipe[0], errPipe[0], viaReaper ? statusPipe[0] : -1 });

        const std::lock_guard<std::mutex> l (lock);
        closeNativeHandles();
        pid = 0;
        running = false;
        containment = Containment::none;
        exitCallback = nullptr;
        return fail ("could not start a thread to read it: " + juce::String (e.what()));
    }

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
    juce::int64 programPeak = 0;

    while (! collected)
    {
        watchBounds();
        escalateKill();

        // Poll with a short time-out: a grandchild may hold the pipes open after the child
        // has ended, so its end is noticed through waitid too, not only through end of file.
        if (open == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (watchIntervalMs));
        else if (poll (fds, 2, watchIntervalMs) > 0)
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

    // The program's own end, as its reaper saw it; a reaper that was killed itself (as kill()
    // does in a namespace) has none to give, and its own end stands for the program's.
    if (statusFd >= 0)
    {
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

void ScannerProcess::watchBounds()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (now - lastBoundsCheck < watchIntervalMs)
        return;

    lastBoundsCheck = now;

    if (limits.memoryBytes <= 0 && limits.processes <= 0 && limits.openFiles <= 0)
        return;

    const auto use = useOfTree (pid, limits.openFiles > 0);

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
        for (const auto process : processesUnder (pid))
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

    if (programId > 0 && parentOf (programId) == pid)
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
