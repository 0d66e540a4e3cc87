/*
 * Tries to load one module's library in a process of its own and prints what came of it. run()
 * works out which file is the library, checks that it exists, loads it and looks up the entry
 * point. The first step that fails decides the finding. Each outcome goes through report(), which
 * never returns, so the code after a check can rely on it having passed.
 */
#include "roles/LoadProbeRole.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dlfcn.h>
 #include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
    // One line, written at once, then the end: no destructor or exit handler of the library's
    // (or of the run-time's, which the library may have joined) runs.
    [[noreturn]] void report (telvor::LibraryProbe::Finding finding, const juce::String& detail)
    {
        const auto text = (telvor::LibraryProbe::lineFor (finding, detail) + "\n").toStdString();

       #if JUCE_WINDOWS
        DWORD written = 0;
        // The exit code is 0 whatever the finding, so the outcome is told by this line alone.
        WriteFile (GetStdHandle (STD_OUTPUT_HANDLE), text.data(), (DWORD) text.size(), &written, nullptr);
        TerminateProcess (GetCurrentProcess(), 0);
       #else
        for (size_t done = 0; done < text.size();)
        {
            // A write may take only part of the text: if 15 of 40 bytes go out, the next call
            // starts at byte 15 with 25 left. An error or a count of zero ends the loop, so it
            // cannot spin.
            const auto n = ::write (1, text.data() + done, text.size() - done);

            if (n <= 0)
                break;

            done += (size_t) n;
        }
       #endif

        std::_Exit (0);
    }
}

bool LoadProbeRole::isRequested (int argc, const char* const* argv)
{
    // The count covers the program name, the argument and the module's path. It is checked before
    // argv[1] is read, and run() relies on it when it takes argv[2].
    return argc == 3 && std::strcmp (argv[1], telvor::LibraryProbe::argument) == 0;
}

void LoadProbeRole::run (int, const char* const* argv)
{
    const juce::File module (juce::String::fromUTF8 (argv[2]));
    const auto isClap = telvor::ClapModule::hasModuleName (module.getFileName());
    const auto library = isClap ? module : telvor::Vst3Bundle::libraryOf (module);
    const auto* entryName = isClap ? telvor::ClapModule::entrySymbol : telvor::Vst3Bundle::entrySymbol;

    // Checked first, so that a missing file is told apart from one that is there but does not
    // load.
    if (! library.existsAsFile())
        report (telvor::LibraryProbe::Finding::noLibrary, library.getFullPathName());

   #if JUCE_WINDOWS
    // As the framework loads it; the system's own message says why not.
    SetErrorMode (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const auto handle = LoadLibraryW (library.getFullPathName().toWideCharPointer());

    if (handle == nullptr)
    {
        // Read at once, before another system call can overwrite it.
        const auto error = GetLastError();
        wchar_t* text = nullptr;
        FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                        nullptr, error, 0, (LPWSTR) &text, 0, nullptr);
        // The text stays null when the system has no message, hence the fallback. trim() removes
        // the line break that system messages end with, which keeps the report on one line.
        const auto message = juce::String (text != nullptr ? text : L"").trim();
        LocalFree (text);
        report (telvor::LibraryProbe::Finding::notLoaded, message + " (error " + juce::String ((int) error) + ")");
    }

    const auto entry = GetProcAddress (handle, entryName);
   #else
    // With the flags the framework's DynamicLibrary uses, so that what fails here fails there.
    const auto handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW);

    // RTLD_NOW resolves every symbol during the load, so an undefined function shows up here and
    // not at its first call.
    if (handle == nullptr)
    {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const auto* message = dlerror();
        report (telvor::LibraryProbe::Finding::notLoaded, message != nullptr ? juce::String::fromUTF8 (message) : juce::String ("no message"));
    }

    const auto entry = dlsym (handle, entryName);
   #endif

    // The library is left open on purpose: closing it would run its clean-up code, which report()
    // avoids.
    report (entry != nullptr ? telvor::LibraryProbe::Finding::loaded : telvor::LibraryProbe::Finding::noEntryPoint, {});
}
