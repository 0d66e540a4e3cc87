#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

/** Reads single key presses from the terminal (a console on Windows) while a scan runs, without
    waiting for Enter and without echoing them, and calls onKey with each on a thread of its own.
    It does nothing when standard input is not a terminal, or (on Linux) when the tool starts in
    the background of its shell.

    The terminal gets its own settings back however the tool ends: when this is destroyed, at
    exit(), on std::terminate, and on a signal that ends the process (SIGQUIT, SIGABRT, a
    crash); on Linux also while the tool is stopped (Ctrl-Z). Sent to the background (bg), the
    tool goes on without touching the terminal, and reads keys again once it is in front. An
    interrupt still reaches the tool as before. Only one may exist at a time; construct and
    destroy it on the main thread.
*/
class TerminalKeys
{
public:
    /** Starts reading keys when standard input is a terminal in the foreground. Main thread. */
    explicit TerminalKeys (std::function<void (juce::juce_wchar)> onKey);

    /** Stops reading and gives the terminal its settings back. Main thread. */
    ~TerminalKeys();

    /** True when keys are read. Any thread. */
    bool isReading() const noexcept    { return reading; }

private:
    void readKeys();

    std::function<void (juce::juce_wchar)> callback;
    bool reading = false;
    std::atomic<bool> finished { false };
    std::thread reader;

    JUCE_DECLARE_NON_COPYABLE (TerminalKeys)
};
