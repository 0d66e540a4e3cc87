#include "tools/InterruptWatcher.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <csignal>
#endif

namespace
{
    // The handlers may only touch lock-free flags; a volatile sig_atomic_t would be safe only
    // within one thread, and the watcher is another.
    std::atomic<bool> interrupted { false }, workEnded { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

   #if ! JUCE_WINDOWS
    void onSignal (int)     { interrupted = true; }
   #endif
}

#if JUCE_WINDOWS
int __stdcall InterruptWatcher::handleConsoleEvent (unsigned long event)
{
    interrupted = true;

    // The system ends the process as soon as this returns from the event of a console window
    // being closed (and after a few seconds anyway): wait until the scan has been cancelled and
    // its results stored, so that the cache keeps what was found.
    if (event == CTRL_CLOSE_EVENT)
        for (int i = 0; i < 90 && ! workEnded; ++i)
            Sleep (50);

    return TRUE;
}
#endif

InterruptWatcher::InterruptWatcher (std::function<void()> onInterrupt)
    : callback (std::move (onInterrupt))
{
    interrupted = false;
    workEnded = false;

   #if JUCE_WINDOWS
    // A program started in a new process group has Ctrl-C turned off, and passes that on to
    // what it starts; a handler alone does not turn it back on.
    SetConsoleCtrlHandler (nullptr, FALSE);
    SetConsoleCtrlHandler (handleConsoleEvent, TRUE);
   #else
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
   #endif

    try
    {
        watcher = std::thread ([this]
        {
            while (! finished)
            {
                if (interrupted)
                {
                    callback();
                    break;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        });
    }
    catch (const std::system_error& e)
    {
        started = juce::Result::fail ("could not start a thread to watch for interrupts: " + juce::String (e.what()));
    }
}

InterruptWatcher::~InterruptWatcher()
{
    finished = true;

    if (watcher.joinable())
        watcher.join();

    // The handlers stay installed, so that an interrupt while the framework shuts down does
    // not end the process half-way through writing its output.
    workEnded = true;
}

bool InterruptWatcher::wasInterrupted() const noexcept
{
    return interrupted;
}
