#include "LibraryProbe.h"
#include "Vst3Bundle.h"
#include "ClapModule.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dlfcn.h>
 #include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

namespace telvor
{

namespace
{
    constexpr auto prefix = "telvor-load-probe: ";

    const std::pair<LibraryProbe::Finding, const char*> findingNames[] =
    {
        { LibraryProbe::Finding::loaded,       "loaded" },
        { LibraryProbe::Finding::noEntryPoint, "no-entry-point" },
        { LibraryProbe::Finding::noLibrary,    "no-library" },
        { LibraryProbe::Finding::notLoaded,    "not-loaded" },
    };

    // One line, written at once, then the end: no destructor or exit handler of the library's
    // (or of the run-time's, which the library may have joined) runs.
    [[noreturn]] void report (LibraryProbe::Finding finding, const juce::String& detail)
    {
        juce::String line (prefix);

        for (const auto& [f, name] : findingNames)
            if (f == finding)
                line << name;

        if (detail.isNotEmpty())
            line << " " << detail.replaceCharacters ("\r\n", "  ");

        const auto text = (line + "\n").toStdString();

       #if JUCE_WINDOWS
        DWORD written = 0;
        WriteFile (GetStdHandle (STD_OUTPUT_HANDLE), text.data(), (DWORD) text.size(), &written, nullptr);
        TerminateProcess (GetCurrentProcess(), 0);
       #else
        for (size_t done = 0; done < text.size();)
        {
            const auto n = ::write (1, text.data() + done, text.size() - done);

            if (n <= 0)
                break;

            done += (size_t) n;
        }
       #endif

        std::_Exit (0);
    }
}

bool LibraryProbe::isRequested (int argc, const char* const* argv)
{
    return argc == 3 && std::strcmp (argv[1], argument) == 0;
}

void LibraryProbe::run (int, const char* const* argv)
{
    const juce::File module (juce::String::fromUTF8 (argv[2]));
    const auto isClap = ClapModule::hasModuleName (module.getFileName());
    const auto library = isClap ? module : Vst3Bundle::libraryOf (module);
    const auto* entryName = isClap ? ClapModule::entrySymbol : Vst3Bundle::entrySymbol;

    if (! library.existsAsFile())
        report (Finding::noLibrary, library.getFullPathName());

   #if JUCE_WINDOWS
    // As the framework loads it; the system's own message says why not.
    SetErrorMode (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const auto handle = LoadLibraryW (library.getFullPathName().toWideCharPointer());

    if (handle == nullptr)
    {
        const auto error = GetLastError();
        wchar_t* text = nullptr;
        FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                        nullptr, error, 0, (LPWSTR) &text, 0, nullptr);
        const auto message = juce::String (text != nullptr ? text : L"").trim();
        LocalFree (text);
        report (Finding::notLoaded, message + " (error " + juce::String ((int) error) + ")");
    }

    const auto entry = GetProcAddress (handle, entryName);
   #else
    // With the flags the framework's DynamicLibrary uses, so that what fails here fails there.
    const auto handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW);

    if (handle == nullptr)
    {
        const auto* message = dlerror();
        report (Finding::notLoaded, message != nullptr ? juce::String::fromUTF8 (message) : juce::String ("no message"));
    }

    const auto entry = dlsym (handle, entryName);
   #endif

    report (entry != nullptr ? Finding::loaded : Finding::noEntryPoint, {});
}

std::optional<LibraryProbe::Report> LibraryProbe::read (const juce::StringArray& outputLines)
{
    for (int i = outputLines.size(); --i >= 0;)
    {
        const auto& line = outputLines[i];

        if (! line.startsWith (prefix))
            continue;

        const auto rest = line.substring ((int) std::strlen (prefix));
        const auto name = rest.upToFirstOccurrenceOf (" ", false, false);

        for (const auto& [finding, n] : findingNames)
            if (name == n)
                return Report { finding, rest.fromFirstOccurrenceOf (" ", false, false) };
    }

    return std::nullopt;
}

} // namespace telvor
