#include "ModuleFinder.h"

#include "../boundary/SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <set>

namespace telvor::detail
{

namespace
{
    // ".vst3" at the end, in any case, and more before it: a name that is only ".vst3" is a
    // folder of modules, as ~/.vst3 is.
    bool hasModuleName (const NativePath::Name& name)
    {
        constexpr const char* extension = ".vst3";
        constexpr size_t length = 5;

        if (name.size() <= length)
            return false;

        for (size_t i = 0; i < length; ++i)
        {
            auto c = name[name.size() - length + i];

            if (c >= 'A' && c <= 'Z')
                c = (decltype (c)) (c - 'A' + 'a');

            if (c != extension[i])
                return false;
        }

        return true;
    }

    struct Search
    {
        const int deepestLevel;
        std::set<NativePath::Name> seen;
        juce::StringArray modules, notText;

        void add (const NativePath& module)
        {
            if (module.isText())
                modules.add (ModuleFinder::fileToScan (module.toFile()).getFullPathName());
            else
                notText.add (module.toDisplayText());
        }

        void folder (const NativePath& path, int level)
        {
            // The folder's real path, links resolved, tells when a link leads somewhere already
            // seen.
            const auto real = SafeFiles::realPath (path);

            if (level > deepestLevel || real.empty() || ! seen.insert (real).second)
                return;

            for (const auto& name : SafeFiles::listNames (path, ModuleFinder::maxEntriesPerFolder, true))
            {
                const auto child = path.getChild (name);
                const auto kind = SafeFiles::describe (child, true).kind;

                if (hasModuleName (name) && kind != SafeFiles::Entry::Kind::missing)
                    add (child);
                else if (kind == SafeFiles::Entry::Kind::folder)
                    folder (child, level + 1);
            }
        }
    };

    juce::StringArray sortedWithoutDuplicates (juce::StringArray list)
    {
        // Sorted first, so that duplicates sit side by side: removing them costs one pass however
        // many thousand modules a studio has.
        list.sort (false);
        juce::StringArray unique;

        for (const auto& item : list)
            if (unique.isEmpty() || unique.strings.getLast() != item)
                unique.add (item);

        return unique;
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
    return Vst3Bundle::fileToScan (module);
}

juce::File ModuleFinder::libraryFile (const juce::File& module)
{
    return Vst3Bundle::libraryOf (module);
}

juce::int64 ModuleFinder::librarySize (const juce::File& module)
{
    return libraryFile (module).getSize();
}

juce::StringArray ModuleFinder::findModules (const juce::StringArray& paths, juce::StringArray* notText, bool searchSubfolders)
{
    Search search { searchSubfolders ? deepestLevel : 0, {}, {}, {} };

    for (const auto& path : paths)
    {
        const juce::File file (path);

        if (isModule (file))
            search.add (NativePath (file));
        else if (file.isDirectory())
            search.folder (NativePath (file), 0);
    }

    if (notText != nullptr)
        notText->addArray (sortedWithoutDuplicates (search.notText));

    return sortedWithoutDuplicates (search.modules);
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

} // namespace telvor::detail
