#include "tools/InterruptWatcher.h"
#include "tools/ScanCommand.h"

#include <iostream>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <csignal>
 #include <cstring>
#endif

namespace
{
   #if JUCE_WINDOWS
    // The tool writes UTF-8. The console belongs to the shell that started the tool, so its
    // code page is switched for as long as the tool runs and then put back.
    struct ScopedUtf8Console
    {
        ScopedUtf8Console()     { SetConsoleOutputCP (CP_UTF8); }
        ~ScopedUtf8Console()    { if (previous != 0) SetConsoleOutputCP (previous); }

        const UINT previous = GetConsoleOutputCP();
    };
   #endif

    int runTool (const juce::StringArray& arguments)
    {
        juce::ScopedJuceInitialiser_GUI framework;

        ScanCommand command (arguments);
        InterruptWatcher watcher ([&] { command.requestStop(); });

        // A scan that nothing could interrupt would not start: the machine refused a thread.
        if (watcher.getStartResult().failed())
        {
            std::cerr << "telvor-scan: the scan could not start: " << watcher.getStartResult().getErrorMessage() << std::endl;
            return ScanCommand::exitUsage;
        }

       #if JUCE_WINDOWS
        // Switched only once an interrupt can no longer end the process before it is put back.
        const ScopedUtf8Console utf8Console;
       #endif

        const auto status = command.run();
        return watcher.wasInterrupted() ? ScanCommand::exitInterrupted : status;
    }
}

#if JUCE_WINDOWS
// Arguments come from the wide command line, so that paths with letters outside the ANSI code
// page arrive whole.
int wmain (int argc, wchar_t* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String (argv[i]));

    return runTool (arguments);
}
#else
int main (int argc, char* argv[])
{
    // A report or output pipe closed by the reader is told as a failed write, not a quiet death.
    std::signal (SIGPIPE, SIG_IGN);

    // Sent to the background, the tool goes on writing its progress instead of being stopped
    // for it on a terminal set to stop background output (tostop).
    std::signal (SIGTTOU, SIG_IGN);

    // An argument may be any bytes, which the framework's own conversion would write past its
    // buffer for; what is not UTF-8 is kept as escapes, and such a path is then not found.
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (telvor::Utf8Text::fromBytesEscaped (argv[i], std::strlen (argv[i])));

    return runTool (arguments);
}
#endif
