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

   #if JUCE_WINDOWS
    BOOL WINAPI onConsoleEvent (DWORD event)
    {
        interrupted = true;

        // The system ends the process as soon as this returns from a close, log-off or
        // shut-down event (and after a few seconds anyway): wait until the scan has been
        // cancelled and its results stored, so that the cache keeps what was found.
        if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
            for (int i = 0; i < 90 && ! workEnded; ++i)
                Sleep (50);

        return TRUE;
    }
   #else
    void onSignal (int)     { interrupted = true; }
   #endif
}

InterruptWatcher::InterruptWatcher (std::function<void()> onInterrupt)
    : callback (std::move (onInterrupt))
{
    interrupted = false;
    workEnded = false;

   #if JUCE_WINDOWS
    SetConsoleCtrlHandler (onConsoleEvent, TRUE);
   #else
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
   #endif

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

InterruptWatcher::~InterruptWatcher()
{
    finished = true;
    watcher.join();
    // The handlers stay: an interrupt that comes while the summary is printed still ends the
    // tool with the interrupt's own status.
    workEnded = true;
}

bool InterruptWatcher::wasInterrupted() const noexcept
{
    return interrupted;
}
