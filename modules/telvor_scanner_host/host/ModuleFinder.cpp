#include "ModuleFinder.h"

#include <filesystem>
#include <set>

#if ! JUCE_WINDOWS && ! JUCE_MAC
 #include <sys/utsname.h>
#endif

namespace
{
    // The folder's real path, links resolved, to tell when a link leads somewhere already seen.
    std::filesystem::path realPathOf (const juce::File& folder)
    {
        std::error_code error;
        auto real = std::filesystem::canonical (std::filesystem::u8path (folder.getFullPathName().toStdString()), error);
        return error ? std::filesystem::path() : real;
    }

    void search (const juce::File& folder, std::set<std::filesystem::path>& seen, juce::StringArray& modules, int level)
    {
        const auto real = realPathOf (folder);

        if (level > ModuleFinder::deepestLevel || real.empty() || ! seen.insert (real).second)
            return;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        {
            const auto& file = entry.getFile();

            if (ModuleFinder::isModule (file))
                modules.add (ModuleFinder::fileToScan (file).getFullPathName());
            else if (entry.isDirectory())
                search (file, seen, modules, level + 1);
        }
    }
}

bool ModuleFinder::isModule (const juce::File& file)
{
    // A name that is all extension is a hidden folder, not a module: ~/.vst3 is where a Linux
    // user's own modules live.
    return file.hasFileExtension (".vst3") && ! file.getFileName().equalsIgnoreCase (".vst3") && file.exists();
}

juce::File ModuleFinder::fileToScan (const juce::File& module)
{
   #if JUCE_WINDOWS
    if (module.isDirectory())
    {
        const auto inner = module.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (module.getFileName());

        if (inner.existsAsFile())
            return inner;
    }
   #endif

    return module;
}

juce::File ModuleFinder::libraryFile (const juce::File& module)
{
    // On Windows this is already the module file inside a bundle, when there is one.
    const auto file = fileToScan (module);

    if (! file.isDirectory())
        return file;

   #if JUCE_MAC
    return file.getChildFile ("Contents/MacOS").getChildFile (file.getFileNameWithoutExtension());
   #elif JUCE_WINDOWS
    return file.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (file.getFileName());
   #else
    // The framework picks the library by the machine's name, as uname reports it.
    static const auto folder = []() -> juce::String
    {
        struct utsname system;
        return uname (&system) == 0 ? juce::String (system.machine) + "-linux" : juce::String ("unknown-linux");
    }();

    return file.getChildFile ("Contents").getChildFile (folder).getChildFile (file.getFileNameWithoutExtension() + ".so");
   #endif
}

juce::int64 ModuleFinder::librarySize (const juce::File& module)
{
    return libraryFile (module).getSize();
}

juce::StringArray ModuleFinder::findModules (const juce::StringArray& paths)
{
    juce::StringArray modules;
    std::set<std::filesystem::path> seen;

    for (const auto& path : paths)
    {
        const juce::File file (path);

        if (isModule (file))
            modules.add (fileToScan (file).getFullPathName());
        else if (file.isDirectory())
            search (file, seen, modules, 0);
    }

    // Sorted first, so that duplicates sit side by side: removing them costs one pass however
    // many thousand modules a studio has.
    modules.sort (false);
    juce::StringArray unique;

    for (const auto& module : modules)
        if (unique.isEmpty() || unique.strings.getLast() != module)
            unique.add (module);

    return unique;
}

juce::StringArray ModuleFinder::defaultLocations()
{
    // The folders where VST3 installers put modules, for all users and for this one.
   #if JUCE_WINDOWS
    const auto common = juce::File::getSpecialLocation (juce::File::globalApplicationsDirectory).getChildFile ("Common Files");
    juce::StringArray folders { juce::SystemStats::getEnvironmentVariable ("CommonProgramFiles", common.getFullPathName()) + "\\VST3" };

    if (const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {}); local.isNotEmpty())
        folders.add (local + "\\Programs\\Common\\VST3");

    return folders;
   #elif JUCE_MAC
    return { juce::File ("~/Library/Audio/Plug-Ins/VST3").getFullPathName(), "/Library/Audio/Plug-Ins/VST3" };
   #else
    return { juce::File ("~/.vst3").getFullPathName(), "/usr/lib/vst3", "/usr/local/lib/vst3" };
   #endif
}
