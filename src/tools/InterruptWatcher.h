#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

/** Turns the user's interrupt into a call on a thread of its own: Ctrl-C, and SIGTERM, on Linux;
    Ctrl-C, Ctrl-Break and closing the console window on Windows. The system's handler only
    raises a flag, since nothing else is safe there; the watcher thread calls onInterrupt once.

    Only one may exist at a time. Construct and destroy it on the main thread.
*/
class InterruptWatcher
{
public:
    /** Installs the handlers and starts the watcher thread; onInterrupt runs on that thread at
        the first interrupt. Main thread.
    */
    explicit InterruptWatcher (std::function<void()> onInterrupt);

    /** Stops watching. Destroy it once the work that an interrupt ends has ended: on Windows
        a console that is being closed waits for this before the process is ended. Main thread.
    */
    ~InterruptWatcher();

    /** True once an interrupt has come. Any thread. */
    bool wasInterrupted() const noexcept;

    /** Why the watcher thread could not be started (a process limit, no memory): then nothing
        watches, and the work must not start. Ok when it watches. Any thread.
    */
    const juce::Result& getStartResult() const noexcept    { return started; }

   #if JUCE_WINDOWS
    /** The handler that the console calls for its events (Ctrl-C, Ctrl-Break, closing the
        window), on a thread of the system's; true when the event was taken.
    */
    static int __stdcall handleConsoleEvent (unsigned long event);
   #endif

private:
    std::function<void()> callback;
    juce::Result started = juce::Result::ok();
    std::atomic<bool> finished { false };
    std::thread watcher;

    JUCE_DECLARE_NON_COPYABLE (InterruptWatcher)
};
