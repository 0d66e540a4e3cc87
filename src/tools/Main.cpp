#include "tools/ScanCommand.h"

#include <csignal>
#include <thread>
#include <unistd.h>

namespace
{
    // The interrupt handler may only touch a lock-free flag; a watcher thread does the rest.
    volatile std::sig_atomic_t interrupted = 0;

    void onInterrupt (int)    { interrupted = 1; }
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
