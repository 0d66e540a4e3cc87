#include "tools/ScanCommand.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace
{
    // The interrupt handler may only touch a lock-free flag; a watcher thread does the rest.
    // A volatile sig_atomic_t is safe only within one thread, and the watcher is another.
    std::atomic<bool> interrupted { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

    void onInterrupt (int)    { interrupted = true; }
}

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI framework;

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    ScanCommand command (arguments);

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);
    std::signal (SIGPIPE, SIG_IGN);

    std::atomic<bool> finished { false };
    std::thread watcher ([&]
    {
        while (! finished)
        {
            if (interrupted)
            {
                command.requestStop();
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
    });

    const auto status = command.run();
    finished = true;
    watcher.join();
    return interrupted ? ScanCommand::exitInterrupted : status;
}
