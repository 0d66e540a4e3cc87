#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

/** Reads single key presses from the terminal (a console on Windows) while a scan runs, without
    waiting for Enter and without echoing them, and calls onKey with each on a thread of its own.
    It does nothing when standard input is not a terminal, or (on Linux) when the tool runs in
    the background of its shell. The terminal's own settings come back when it is destroyed; an
    interrupt still reaches the tool as before. Construct and destroy it on the main thread.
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

    struct SavedMode;
    std::unique_ptr<SavedMode> saved;

    JUCE_DECLARE_NON_COPYABLE (TerminalKeys)
};
