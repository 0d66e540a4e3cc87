#include "tools/TerminalKeys.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <poll.h>
 #include <termios.h>
 #include <unistd.h>
#endif

namespace
{
    // How often the reader looks whether it should stop.
    constexpr int waitMs = 100;
}

struct TerminalKeys::SavedMode
{
   #if JUCE_WINDOWS
    HANDLE input = nullptr;
    DWORD mode = 0;
   #else
    termios mode {};
   #endif
};

TerminalKeys::TerminalKeys (std::function<void (juce::juce_wchar)> onKey)
    : callback (std::move (onKey)), saved (std::make_unique<SavedMode>())
{
   #if JUCE_WINDOWS
    saved->input = GetStdHandle (STD_INPUT_HANDLE);

    if (saved->input == nullptr || saved->input == INVALID_HANDLE_VALUE || ! GetConsoleMode (saved->input, &saved->mode))
        return;

    // Keys one at a time and unechoed; Ctrl-C stays the console's interrupt.
    if (! SetConsoleMode (saved->input, (saved->mode & ~(DWORD) (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT))
        return;
   #else
    // A tool in the background of its shell would be stopped for touching the terminal.
    if (! isatty (STDIN_FILENO) || tcgetpgrp (STDIN_FILENO) != getpgrp() || tcgetattr (STDIN_FILENO, &saved->mode) != 0)
        return;

    // Keys one at a time and unechoed; Ctrl-C stays the terminal's interrupt (ISIG is kept).
    auto raw = saved->mode;
    raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    if (tcsetattr (STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
   #endif

    try
    {
        reader = std::thread ([this] { readKeys(); });
        reading = true;
    }
    catch (const std::system_error&)
    {
        // Without a thread to read them, keys are not read: the terminal is left as it was.
       #if JUCE_WINDOWS
        SetConsoleMode (saved->input, saved->mode);
       #else
        tcsetattr (STDIN_FILENO, TCSANOW, &saved->mode);
       #endif
    }
}

TerminalKeys::~TerminalKeys()
{
    if (! reading)
        return;

    finished = true;
    reader.join();

   #if JUCE_WINDOWS
    SetConsoleMode (saved->input, saved->mode);
   #else
    tcsetattr (STDIN_FILENO, TCSANOW, &saved->mode);
   #endif
}

void TerminalKeys::readKeys()
{
    while (! finished)
    {
       #if JUCE_WINDOWS
        if (WaitForSingleObject (saved->input, waitMs) != WAIT_OBJECT_0)
            continue;

        INPUT_RECORD records[16] {};
        DWORD count = 0;

        if (! ReadConsoleInputW (saved->input, records, (DWORD) std::size (records), &count))
            return;

        for (DWORD i = 0; i < count; ++i)
            if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown && records[i].Event.KeyEvent.uChar.UnicodeChar != 0)
                callback ((juce::juce_wchar) records[i].Event.KeyEvent.uChar.UnicodeChar);
       #else
        pollfd input { STDIN_FILENO, POLLIN, 0 };

        if (poll (&input, 1, waitMs) <= 0)
            continue;

        // The terminal went away (a hang-up): there is nothing more to read.
        if ((input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (input.revents & POLLIN) == 0)
            return;

        char key = 0;

        if (read (STDIN_FILENO, &key, 1) != 1)
            return;

        callback ((juce::juce_wchar) (unsigned char) key);
       #endif
    }
}
