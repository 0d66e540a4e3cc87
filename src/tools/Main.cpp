#include "tools/InterruptWatcher.h"
#include "tools/ScanCommand.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <csignal>
#endif

namespace
{
    int runTool (const juce::StringArray& arguments)
    {
        juce::ScopedJuceInitialiser_GUI framework;

        ScanCommand command (arguments);
        int status = 0;

        {
            InterruptWatcher watcher ([&] { command.requestStop(); });
            status = command.run();

            if (watcher.wasInterrupted())
                status = ScanCommand::exitInterrupted;
        }

        return status;
    }
}

#if JUCE_WINDOWS
// Arguments come from the wide command line, so that paths with letters outside the ANSI code
// page arrive whole. The console is switched to UTF-8, which is what the tool writes, for as
// long as the tool runs: the console belongs to the shell that started it.
int wmain (int argc, wchar_t* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String (argv[i]));

    const auto previousCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP (CP_UTF8);

    const auto status = runTool (arguments);

    if (previousCodePage != 0)
        SetConsoleOutputCP (previousCodePage);

    return status;
}
#else
int main (int argc, char* argv[])
{
    // A report or output pipe closed by the reader is told as a failed write, not a quiet death.
    std::signal (SIGPIPE, SIG_IGN);

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return runTool (arguments);
}
#endif
