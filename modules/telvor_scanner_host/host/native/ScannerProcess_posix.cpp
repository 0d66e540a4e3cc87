#include "../ScannerProcess.h"

#include <cstring>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
}

juce::Result ScannerProcess::start (const juce::File& executable, const Options& options, std::function<void()> onExit)
{
    jassert (pid == 0);

    // Everything the child needs is prepared before fork(): after it, in a multi-threaded
    // parent, only async-signal-safe calls are allowed.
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

    // The child reports a failed exec through the third pipe, which closes by itself when the
    // exec succeeds.
    int outPipe[2], errPipe[2], execPipe[2];

    if (pipe2 (outPipe, O_CLOEXEC) != 0)
        return fail (errno);

    if (pipe2 (errPipe, O_CLOEXEC) != 0 || pipe2 (execPipe, O_CLOEXEC) != 0)
    {
        const auto error = errno;

        for (auto fd : { outPipe[0], outPipe[1], errPipe[0], errPipe[1] })
            ::close (fd);

        return fail (error);
    }

    // Taken before fork(): the child may only make async-signal-safe calls.
    const auto openMax = sysconf (_SC_OPEN_MAX);
    const auto maxFd = (unsigned int) (openMax > 0 ? openMax : 1024);

    const auto parent = getpid();
    const auto child = fork();

    if (child == 0)
    {
        setpgid (0, 0);

        // A scanner must not outlive its coordinator, whatever ends the coordinator.
        prctl (PR_SET_PDEATHSIG, SIGKILL);

        if (getppid() != parent)
            _exit (127);

        if (options.closeStandardStreams)
        {
            ::close (0);
            ::close (1);
            ::close (2);
        }
        else
        {
            const auto devNull = open ("/dev/null", O_RDONLY);
            dup2 (devNull, 0);
            dup2 (outPipe[1], 1);
            dup2 (errPipe[1], 2);
        }

        // The framework opens its pipes without close-on-exec: without this, a scanner would
        // inherit the links of every other scanner that this process runs, and keep them open.
        // Only the exec pipe stays, and it closes on exec.
        // Where close_range is missing (an older kernel) or refused (a sandbox), one by one.
        const auto execFd = (unsigned int) execPipe[1];
        const auto closeAll = [maxFd] (unsigned int first, unsigned int last)
        {
            if (first <= last && close_range (first, last, 0) != 0)
                for (auto fd = first; fd <= last && fd < maxFd; ++fd)
                    ::close ((int) fd);
        };

        if (execFd > 3)
            closeAll (3, execFd - 1);

        closeAll (execFd + 1, ~0u);

        signal (SIGPIPE, SIG_DFL);
        execve (argv[0], argv.data(), envp.data());

        const int error = errno;
        [[maybe_unused]] const auto written = write (execPipe[1], &error, sizeof (error));
        _exit (127);
    }

    const auto forkError = errno;
    ::close (outPipe[1]);
    ::close (errPipe[1]);
    ::close (execPipe[1]);

    int execError = 0;
    ssize_t got = -1;

    if (child > 0)
        do { got = ::read (execPipe[0], &execError, sizeof (execError)); } while (got < 0 && errno == EINTR);

    ::close (execPipe[0]);

    if (child < 0 || got == (ssize_t) sizeof (execError))
    {
        ::close (outPipe[0]);
        ::close (errPipe[0]);

        if (child > 0)
            waitpid (child, nullptr, 0);

        return fail (child < 0 ? forkError : execError);
    }

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = child;
        running = true;
        exitCallback = std::move (onExit);
    }

    reader = std::thread ([this, out = outPipe[0], err = errPipe[0]] { readOutput (out, err); });
    return juce::Result::ok();
}

void ScannerProcess::readOutput (int outFd, int errFd)
{
    pollfd fds[2] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    int open = 2;
    int status = 0;
    bool collected = false;
    char buffer[8192];
    bool behind = false;

    while (! collected)
    {
        // Poll with a short time-out: a grandchild may hold the pipes open after the child
        // has ended, so its end is noticed through waitpid too, not only through end of file.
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
                    addText (i == 0 ? pendingOutput : pendingError, i == 0 ? outputLines : errorLines, buffer, (size_t) n);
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

    bool reaped = false;

    {
        const std::lock_guard<std::mutex> l (lock);

        // Whatever the scanner started goes with it. Until it is reaped, its id (and so its
        // group's) cannot name anything else.
        ::kill (-pid, SIGKILL);
        reaped = waitpid (pid, &status, 0) == pid;
        running = false;
    }

    // Whatever the child wrote just before it ended is still in the pipes. What it left
    // running may have kept them open, so no more than this is read.
    size_t drained = 0;
    constexpr size_t drainLimit = 1 << 20;

    for (auto& fd : fds)
    {
        if (fd.fd < 0)
            continue;

        fcntl (fd.fd, F_SETFL, O_NONBLOCK);

        while (drained < drainLimit)
        {
            const auto n = ::read (fd.fd, buffer, sizeof (buffer));

            if (n <= 0)
                break;

            drained += (size_t) n;

            const std::lock_guard<std::mutex> l (lock);
            const bool isOut = &fd == &fds[0];
            addText (isOut ? pendingOutput : pendingError, isOut ? outputLines : errorLines, buffer, (size_t) n);
        }

        ::close (fd.fd);
    }

    finishReading (reaped && WIFEXITED (status) ? WEXITSTATUS (status) : -1, reaped && WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}

void ScannerProcess::sendSignal (int signalNumber)
{
    const std::lock_guard<std::mutex> l (lock);

    if (running)
        ::kill (pid, signalNumber);
}

void ScannerProcess::kill()
{
    const std::lock_guard<std::mutex> l (lock);

    // The reader reaps the child only while holding the lock, so while running is true the
    // id still names our child and cannot have been reused.
    if (running)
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

void ScannerProcess::closeNativeHandles() {}
