/*
 * Condenses a module's state on disk into one text, from the sizes, times and ids that SafeFiles
 * reports. of() describes the library first, then, for a module that is a folder, has a Walk add
 * up that folder and what lies below it. ScanCache compares the finished text as a whole, so a
 * change to its layout makes earlier keys stop matching.
 */
#include "ModuleFingerprint.h"

#include "ModuleFinder.h"
#include "../boundary/SafeFiles.h"

namespace telvor::detail
{

namespace
{
    struct Walk
    {
        juce::int64 entries = 0, size = 0, newestModified = 0, newestChanged = 0;
        bool cutShort = false;

        void add (const SafeFiles::Entry& entry)
        {
            ++entries;
            size += entry.size;
            newestModified = juce::jmax (newestModified, entry.modifiedNs);
            newestChanged = juce::jmax (newestChanged, entry.changedNs);
        }

        // Names of any bytes are counted as they are: the walk never turns them into text.
        void walk (const NativePath& folder, int level)
        {
            // The bundle folder is walked at level 0, so a folder at level 16 is counted but not
            // listed, and sets the mark even when it is empty. Only this branch ends; its siblings
            // are still walked.
            if (level >= ModuleFingerprint::deepestLevel)
            {
                cutShort = true;
                return;
            }

            for (const auto& name : SafeFiles::listNames (folder, ModuleFingerprint::maxEntries))
            {
                // The count runs across all levels and includes the bundle folder itself, so once
                // it is full the enclosing loops stop at their next name too.
                if (entries >= ModuleFingerprint::maxEntries)
                {
                    cutShort = true;
                    return;
                }

                const auto child = folder.getChild (name);
                const auto entry = SafeFiles::describe (child, false);
                add (entry);

                if (entry.kind == SafeFiles::Entry::Kind::folder)
                    walk (child, level + 1);
            }
        }
    };

    juce::String describeFile (const SafeFiles::Entry& e)
    {
        return juce::String (e.size) + "|" + juce::String (e.modifiedNs) + "|" + juce::String (e.changedNs)
                + "|" + juce::String ((juce::int64) e.device) + ":" + juce::String ((juce::int64) e.fileId);
    }
}

juce::String ModuleFingerprint::of (const juce::String& module)
{
    const juce::File file (module);
    const auto self = SafeFiles::describe (file, true);

    // The empty text becomes an empty cache key, which ScanCache::find() treats as no match.
    if (self.kind == SafeFiles::Entry::Kind::missing)
        return {};

    const auto library = ModuleFinder::libraryFile (file);
    auto fingerprint = "lib " + describeFile (SafeFiles::describe (library, true));

    if (self.kind == SafeFiles::Entry::Kind::folder)
    {
        Walk bundle;
        bundle.add (self);
        bundle.walk (NativePath (file), 0);
        fingerprint << " bundle " << bundle.entries << "|" << bundle.size << "|" << bundle.newestModified << "|" << bundle.newestChanged
                    << (bundle.cutShort ? "|cut" : "");
    }

    return fingerprint;
}

} // namespace telvor::detail
