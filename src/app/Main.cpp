#include "app/PluginScannerApplication.h"
#include "log/StandardStreams.h"
#include "roles/LoadProbeRole.h"
#include "roles/ReaperRole.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <string>
#include <vector>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

static juce::JUCEApplicationBase* createScannerApplication()
{
    return new PluginScannerApplication();
}

static int runScanner (int argc, const char** argv)
{
    StandardStreams::ensureOpen();

    juce::JUCEApplicationBase::createInstance = &createScannerApplication;
    return juce::JUCEApplicationBase::main (argc, argv);
}

#if JUCE_WINDOWS
// An interrupt key, or the closing of the console, ends the scanner at once, as the system's
// default action would (with STATUS_CONTROL_C_EXIT, without shutdown, the log left behind),
// but without the run-time's exit code: that flushes the standard streams, and waited for ever
// on the lock of one that the interrupted thread was writing to.
static BOOL WINAPI endAtOnce (DWORD)
{
    TerminateProcess (GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// The framework reads each argument as UTF-8, but the narrow argv of a Windows console
// program is in the ANSI code page, where a path with letters outside it is already lost. The
// run-time's split of the wide command line is taken instead, and handed on in UTF-8.
int wmain (int argc, wchar_t* argv[])
{
    SetConsoleCtrlHandler (endAtOnce, TRUE);

    std::vector<std::string> arguments;

    for (int i = 0; i < argc; ++i)
        arguments.push_back (juce::String (argv[i]).toStdString());

    std::vector<const char*> pointers;

    for (const auto& a : arguments)
        pointers.push_back (a.c_str());

    pointers.push_back (nullptr);

    // The coordinator also starts the scanner executable to find out why a library does not load.
    if (LoadProbeRole::isRequested (argc, pointers.data()))
        LoadProbeRole::run (argc, pointers.data());

    return runScanner (argc, pointers.data());
}
#else
int main (int argc, char* argv[])
{
    // The coordinator also starts the scanner executable as the reaper that holds a scanner.
    if (ReaperRole::isRequested (argc, argv))
        ReaperRole::run (argc, argv);

    // And to find out why a module's library does not load.
    if (LoadProbeRole::isRequested (argc, argv))
        LoadProbeRole::run (argc, argv);

    return runScanner (argc, const_cast<const char**> (argv));
}
#endif
