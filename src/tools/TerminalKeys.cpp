#include "tools/TerminalKeys.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iterator>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <cerrno>
 #include <poll.h>
 #include <termios.h>
 #include <unistd.h>
#endif

namespace
{
    // How often the reader looks whether it should stop, and whether the tool is in the
    // foreground of its terminal.
    constexpr int waitMs = 100;

    // The terminal's own settings, and whether ours are in force: process-wide, since whatever
    // ends the process (a fatal signal, std::terminate, exit()) must give them back, and those
    // paths only see what is static. Written before any handler can see them.
   #if JUCE_WINDOWS
    HANDLE consoleInput = nullptr;
    DWORD savedConsoleMode = 0;
   #else
    termios savedMode {}, keyMode {};
   #endif

    std::atomic<bool> modeChanged { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

   #if ! JUCE_WINDOWS
    // Only the foreground may set a terminal's mode: from the background the system stops
    // the process for it (SIGTTOU), and the terminal belongs to whoever is in front.
    bool inForeground() noexcept
    {
        return tcgetpgrp (STDIN_FILENO) == getpgrp();
    }

    // Each of these may run in a signal handler: only calls that are safe there.
    void setMode (const termios& mode) noexcept
    {
        if (! inForeground())
            return;

        sigset_t ttou, previous;
        sigemptyset (&ttou);
        sigaddset (&ttou, SIGTTOU);
        pthread_sigmask (SIG_BLOCK, &ttou, &previous);
        tcsetattr (STDIN_FILENO, TCSANOW, &mode);
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }
   #endif

    void restoreTerminal() noexcept
    {
        if (! modeChanged)
            return;

       #if JUCE_WINDOWS
        SetConsoleMode (consoleInput, savedConsoleMode);
       #else
        setMode (savedMode);
       #endif
    }

    std::terminate_handler previousTerminate = nullptr;

    [[noreturn]] void restoreAndTerminate()
    {
        restoreTerminal();

        if (previousTerminate != nullptr)
            previousTerminate();

        std::abort();
    }

   #if ! JUCE_WINDOWS
    // Signals that end the process: the terminal is given back, then the signal does what it
    // would have done (the handler is reset as it runs, and the signal is raised again).
    constexpr int endingSignals[] = { SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGHUP };

    void onEndingSignal (int signal)
    {
        restoreTerminal();
        raise (signal);
    }

    // Ctrl-Z: the shell gets its terminal back as it was, then the tool stops; when it goes
    // on, in the foreground its keys are read again, and in the background (bg) nothing is
    // touched.
    void onStop (int)
    {
        const auto savedErrno = errno;
        restoreTerminal();

        struct sigaction stopNow {};
        stopNow.sa_handler = SIG_DFL;
        sigemptyset (&stopNow.sa_mask);
        struct sigaction ours {};
        sigaction (SIGTSTP, &stopNow, &ours);

        sigset_t tstp, previous;
        sigemptyset (&tstp);
        sigaddset (&tstp, SIGTSTP);
        pthread_sigmask (SIG_UNBLOCK, &tstp, &previous);
        raise (SIGTSTP);
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);

        sigaction (SIGTSTP, &ours, nullptr);

        if (modeChanged)
            setMode (keyMode);

        errno = savedErrno;
    }

    // Going on after any stop (SIGSTOP as well): keys again, in the foreground only.
    void onContinue (int)
    {
        const auto savedErrno = errno;

        if (modeChanged)
            setMode (keyMode);

        errno = savedErrno;
    }

    struct InstalledHandlers
    {
        struct sigaction previous[std::size (endingSignals) + 4] {};
    };

    InstalledHandlers installed;

    void install (int signal, void (*handler) (int), int flags, struct sigaction& previous)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset (&action.sa_mask);
        sigaction (signal, &action, &previous);
    }
   #endif

    void installHandlers()
    {
        previousTerminate = std::set_terminate (restoreAndTerminate);

       #if ! JUCE_WINDOWS
        size_t i = 0;

        for (auto signal : endingSignals)
            install (signal, onEndingSignal, (int) SA_RESETHAND, installed.previous[i++]);

        install (SIGTSTP, onStop, SA_RESTART, installed.previous[i++]);
        install (SIGCONT, onContinue, SA_RESTART, installed.previous[i++]);

        // Reading a key from the background would stop the whole tool; ignored, the read
        // fails instead, and the reader waits to be in front again.
        install (SIGTTIN, SIG_IGN, 0, installed.previous[i++]);
       #else
        std::signal (SIGABRT, [] (int) { restoreTerminal(); });
       #endif
    }

    void removeHandlers()
    {
        std::set_terminate (previousTerminate);

       #if ! JUCE_WINDOWS
        size_t i = 0;

        for (auto signal : endingSignals)
            sigaction (signal, &installed.previous[i++], nullptr);

        for (auto signal : { SIGTSTP, SIGCONT, SIGTTIN })
            sigaction (signal, &installed.previous[i++], nullptr);
       #else
        std::signal (SIGABRT, SIG_DFL);
       #endif
    }
}

TerminalKeys::TerminalKeys (std::function<void (juce::juce_wchar)> onKey)
    : callback (std::move (onKey))
{
   #if JUCE_WINDOWS
    consoleInput = GetStdHandle (STD_INPUT_HANDLE);

    if (consoleInput == nullptr || consoleInput == INVALID_HANDLE_VALUE || ! GetConsoleMode (consoleInput, &savedConsoleMode))
        return;

    installHandlers();
    modeChanged = true;

    // Keys one at a time and unechoed; Ctrl-C stays the console's interrupt.
    if (! SetConsoleMode (consoleInput, (savedConsoleMode & ~(DWORD) (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT))
    {
        modeChanged = false;
        removeHandlers();
        return;
    }
   #else
    // A tool in the background of its shell leaves the terminal alone.
    if (! isatty (STDIN_FILENO) || ! inForeground() || tcgetattr (STDIN_FILENO, &savedMode) != 0)
        return;

    // Keys one at a time and unechoed; Ctrl-C stays the terminal's interrupt (ISIG is kept).
    keyMode = savedMode;
    keyMode.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    keyMode.c_cc[VMIN] = 1;
    keyMode.c_cc[VTIME] = 0;

    // The way back is in place before the terminal is changed.
    installHandlers();
    static const bool restoredAtExit = std::atexit (restoreTerminal) == 0;
    juce::ignoreUnused (restoredAtExit);
    modeChanged = true;

    if (tcsetattr (STDIN_FILENO, TCSANOW, &keyMode) != 0)
    {
        modeChanged = false;
        removeHandlers();
        return;
    }
   #endif

    try
    {
        reader = std::thread ([this] { readKeys(); });
        reading = true;
    }
    catch (const std::system_error&)
    {
        // Without a thread to read them, keys are not read: the terminal is left as it was.
        restoreTerminal();
        modeChanged = false;
        removeHandlers();
    }
}

TerminalKeys::~TerminalKeys()
{
    if (! reading)
        return;

    finished = true;
    reader.join();

    restoreTerminal();
    modeChanged = false;
    removeHandlers();
}

void TerminalKeys::readKeys()
{
    while (! finished)
    {
       #if JUCE_WINDOWS
        if (WaitForSingleObject (consoleInput, waitMs) != WAIT_OBJECT_0)
            continue;

        INPUT_RECORD records[16] {};
        DWORD count = 0;

        if (! ReadConsoleInputW (consoleInput, records, (DWORD) std::size (records), &count))
            return;

        for (DWORD i = 0; i < count; ++i)
            if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown && records[i].Event.KeyEvent.uChar.UnicodeChar != 0)
                callback ((juce::juce_wchar) records[i].Event.KeyEvent.uChar.UnicodeChar);
       #else
        // In the background the keys are the shell's, or another job's.
        if (! inForeground())
        {
            juce::Thread::sleep (waitMs);
            continue;
        }

        pollfd input { STDIN_FILENO, POLLIN, 0 };

        if (poll (&input, 1, waitMs) <= 0)
            continue;

        // The terminal went away (a hang-up): there is nothing more to read.
        if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (input.revents & POLLIN) == 0)
            return;

        char key = 0;
        const auto got = read (STDIN_FILENO, &key, 1);

        if (got == 1)
            callback ((juce::juce_wchar) (unsigned char) key);
        else if (got == 0 || (errno != EIO && errno != EINTR && errno != EAGAIN))
            return;   // the end of input, or a terminal that cannot be read

        // EIO: sent to the background between the look and the read.
       #endif
    }
}
