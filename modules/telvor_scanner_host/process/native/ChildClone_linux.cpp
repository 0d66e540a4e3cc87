#include "ChildClone.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace telvor::detail
{

namespace
{
    using Plan = ChildClone::Plan;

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

    // The new process's place: its own group, and, in a namespace of its own, its user as it
    // was outside; a copy whose host has gone already ends.
    void takeItsPlace (const Plan& plan)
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

            return;
        }

        // Without a reaper, a child must not outlive its coordinator, whatever ends the
        // coordinator; a reaper under a subreaper learns of that from the lifeline.
        if (! plan.viaReaper)
            Bare::call (SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);

        if (Bare::call (SYS_getppid) != plan.host)
            Bare::exit (127);
    }

    // The bounds, inherited by the reaper's program and all it starts. When memory runs out,
    // the system's killer takes a scanner before its host.
    void setBounds (const Plan& plan)
    {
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
    }

    [[noreturn]] void becomeReaper (const Plan& plan)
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

    [[noreturn]] void becomeProgram (const Plan& plan)
    {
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

    // The new process, before it becomes its program (or the reaper that runs the program).
    [[noreturn]] void startInClone (const Plan& plan)
    {
        takeItsPlace (plan);
        setBounds (plan);

        if (plan.viaReaper)
            becomeReaper (plan);

        becomeProgram (plan);
    }
}

pid_t ChildClone::start (unsigned long flags, const Plan& plan)
{
    const auto child = rawFork (flags);

    if (child == 0)
        startInClone (plan);

    return child;
}

std::vector<std::string> ChildClone::environmentWith (const std::map<juce::String, juce::String>& overrides)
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

std::vector<char*> ChildClone::pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> pointers;

    for (auto& s : strings)
        pointers.push_back (s.data());

    pointers.push_back (nullptr);
    return pointers;
}

} // namespace telvor::detail
