/*
 * Searches files and folders for plug-in modules, judging each entry by its name and kind.
 * findModules() takes every given path either as a module or as the top of a recursive Search,
 * whose set of real paths is shared by all the given paths, so folders that overlap are searched
 * once. Names stay in the system's spelling until Search::add() sorts them into text paths, which
 * go through fileToScan(), and the rest, which are only reported. isModuleEntry() is the one rule
 * for what a module is, used by isModule() and by the search alike.
 */
#include "ModuleFinder.h"

#include "../boundary/SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <set>

namespace telvor::detail
{

namespace
{
    // The extension at the end, in any case, and more before it: a name that is only the
    // extension is a folder of modules, as ~/.vst3 and ~/.clap are.
    bool endsWithExtension (const NativePath::Name& name, const char* extension)
    {
        const auto length = std::char_traits<char>::length (extension);

        // For ".vst3" itself both sizes are 5, so it is turned down here; this also keeps the
        // subtraction below from wrapping around for shorter names.
        if (name.size() <= length)
            return false;

        for (size_t i = 0; i < length; ++i)
        {
            auto c = name[name.size() - length + i];

            // Lower-cased by hand for A to Z, which works for narrow and wide characters alike and
            // does not depend on the locale. The extension itself has to be given in lower case:
            // "Synth.VST3" then matches ".vst3".
            if (c >= 'A' && c <= 'Z')
                c = (decltype (c)) (c - 'A' + 'a');

            if (c != extension[i])
                return false;
        }

        return true;
    }

    // A VST3 module is a bundle or a file; a CLAP module is a file (a bundle only on macOS, where
    // the system treats it as one).
    bool isModuleEntry (const NativePath::Name& name, SafeFiles::Entry::Kind kind, const std::vector<ModuleFormat>& formats)
    {
        // Both callers describe the entry with links followed, so kind is that of a link's target.
        if (kind == SafeFiles::Entry::Kind::missing)
            return false;

        // For VST3 the name settles it, whether the entry is a bundle folder or a single file.
        if (ModuleFormat (ModuleFormat::vst3).isIn (formats) && endsWithExtension (name, Vst3Bundle::fileExtension))
            return true;

       #if ! JUCE_MAC
        // A folder called Name.clap is thus no module here, and the search goes into it as into
        // other folders.
        if (kind == SafeFiles::Entry::Kind::folder)
            return false;
       #endif

        return ModuleFormat (ModuleFormat::clap).isIn (formats) && endsWithExtension (name, ClapModule::fileExtension);
    }

    // One search over all the given paths. It is filled in by position in findModules(), so the
    // order of the fields matters, and formats is a reference that must outlive it.
    struct Search
    {
        const int deepestLevel;
        const std::vector<ModuleFormat>& formats;
        std::set<NativePath::Name> seen;
        juce::StringArray modules, notText;

        void add (const NativePath& module)
        {
            // The path becomes a juce::File only once it is known to be text.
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

            // The depth is tested before the path is marked as seen, so a folder met too deep can
            // still be searched when a shorter way leads to it. An empty real path means that the
            // folder could not be resolved, and it is skipped.
            if (level > deepestLevel || real.empty() || ! seen.insert (real).second)
                return;

            for (const auto& name : SafeFiles::listNames (path, ModuleFinder::maxEntriesPerFolder, true))
            {
                const auto child = path.getChild (name);
                const auto kind = SafeFiles::describe (child, true).kind;

                // Modules come first, so a bundle is taken whole and its inside is not entered.
                if (isModuleEntry (name, kind, formats))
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
        // Case counts in the sort, as it does in the comparison below. If the sort ignored case,
        // "A" could land between two copies of "a", and both would stay.
        juce::StringArray unique;

        for (const auto& item : list)
            if (unique.isEmpty() || unique.strings.getLast() != item)
                unique.add (item);

        return unique;
    }
}

bool ModuleFinder::isModule (const juce::File& file, const std::vector<ModuleFormat>& formats)
{
    const NativePath path (file);
    return isModuleEntry (path.getName(), SafeFiles::describe (path, true).kind, formats);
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

juce::StringArray ModuleFinder::findModules (const juce::StringArray& paths, juce::StringArray* notText, bool searchSubfolders,
                                             const std::vector<ModuleFormat>& formats)
{
    // Without subfolders the limit is 0: the given folder, at level 0, is listed, and its
    // subfolders, at level 1, are turned away.
    Search search { searchSubfolders ? deepestLevel : 0, formats, {}, {}, {} };

    for (const auto& path : paths)
    {
        const juce::File file (path);

        // Asked before the folder test, since a bundle is a folder as well and would otherwise be
        // searched. A path that is neither is passed over.
        if (isModule (file, formats))
            search.add (NativePath (file));
        else if (file.isDirectory())
            search.folder (NativePath (file), 0);
    }

    // Added to what the caller's list already holds; only the new names are sorted and freed of
    // duplicates.
    if (notText != nullptr)
        notText->addArray (sortedWithoutDuplicates (search.notText));

    return sortedWithoutDuplicates (search.modules);
}

juce::StringArray ModuleFinder::defaultLocations (const std::vector<ModuleFormat>& formats)
{
    // The folders are not checked for existence; findModules() skips those that are missing.
    juce::StringArray folders;

    // The folders where installers put modules, for all users and for this one; for CLAP, the
    // folders that CLAP_PATH lists come first.
    const auto add = [&folders] (const char* extension, const char* name)
    {
       #if JUCE_WINDOWS
        // Used only when the CommonProgramFiles variable is not set.
        const auto common = juce::File::getSpecialLocation (juce::File::globalApplicationsDirectory).getChildFile ("Common Files");
        folders.add (juce::SystemStats::getEnvironmentVariable ("CommonProgramFiles", common.getFullPathName()) + "\\" + name);

        if (const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {}); local.isNotEmpty())
            folders.add (local + "\\Programs\\Common\\" + name);

        juce::ignoreUnused (extension);
       #elif JUCE_MAC
        folders.add (juce::File ("~/Library/Audio/Plug-Ins/" + juce::String (name)).getFullPathName());
        folders.add ("/Library/Audio/Plug-Ins/" + juce::String (name));
        juce::ignoreUnused (extension);
       #else
        // Drops the dot for the system folders: ".vst3" gives ~/.vst3 at home, but /usr/lib/vst3
        // and /usr/local/lib/vst3.
        const auto folder = juce::String (extension).substring (1);
        folders.add (juce::File ("~/" + juce::String (extension)).getFullPathName());
        folders.add ("/usr/lib/" + folder);
        folders.add ("/usr/local/lib/" + folder);
        juce::ignoreUnused (name);
       #endif
    };

    if (ModuleFormat (ModuleFormat::vst3).isIn (formats))
        add (Vst3Bundle::fileExtension, Vst3Bundle::formatName);

    if (ModuleFormat (ModuleFormat::clap).isIn (formats))
    {
       #if JUCE_WINDOWS
        constexpr auto separator = ";";
       #else
        constexpr auto separator = ":";
       #endif

        juce::StringArray listed;
        listed.addTokens (juce::SystemStats::getEnvironmentVariable (ClapModule::pathVariable, {}), separator, {});

        // Empty and relative entries are dropped, as they would depend on the current folder:
        // "/opt/clap::plugins" with the separator ":" leaves only /opt/clap.
        for (const auto& folder : listed)
            if (juce::File::isAbsolutePath (folder))
                folders.add (folder);

        add (ClapModule::fileExtension, ClapModule::formatName);
    }

    return folders;
}

} // namespace telvor::detail
