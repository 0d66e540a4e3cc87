#include "ShadowBundle.h"

#include "../boundary/SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <filesystem>

namespace telvor::detail
{

namespace
{
    constexpr int maxEntriesLinked = 10000;

    bool isDescription (const NativePath::Name& name)
    {
        return name == NativePath::fromText (Vst3Bundle::descriptionFile);
    }

    // The folders in which the framework looks for a moduleinfo.json: Contents and
    // Contents/Resources.
    bool isRemade (const NativePath::Name& name, int level)
    {
        return (level == 0 && name == NativePath::fromText (Vst3Bundle::contentsFolder))
            || (level == 1 && name == NativePath::fromText (Vst3Bundle::resourcesFolder));
    }
}

ShadowBundle::ShadowBundle (const juce::File& realBundle, const juce::File& directory)
    : bundle (realBundle), folder (directory)
{
    result = folder.getResult().failed() ? folder.getResult() : linkAllBut (NativePath (bundle), NativePath (getFile()), 0);
}

juce::Result ShadowBundle::linkAllBut (const NativePath& from, const NativePath& to, int level)
{
    const auto fail = [this] (const std::error_code& error)
    {
        return juce::Result::fail ("could not make a stand-in for " + bundle.getFullPathName() + ": " + juce::String (error.message()));
    };

    // The bundle itself, its Contents and their Resources are made anew, so that no
    // moduleinfo.json can be reached in them; everything else is a link to the real thing.
    // They are read through a link in their place too, which the real bundle may hold: a link
    // would otherwise lead the scanner to the description after all.
    std::error_code error;
    std::filesystem::create_directory (std::filesystem::path (to.get()), error);

    if (error)
        return fail (error);

    for (const auto& name : SafeFiles::listNames (from, maxEntriesLinked, true))
    {
        const auto real = from.getChild (name);

        if (level > 0 && isDescription (name))
            continue;

        if (isRemade (name, level))
        {
            // Whatever is not a folder there cannot hold a description, but neither can it be
            // linked as it is: a link to a file named so would be read as one.
            if (SafeFiles::describe (real, true).kind == SafeFiles::Entry::Kind::folder)
                if (const auto linked = linkAllBut (real, to.getChild (name), level + 1); linked.failed())
                    return linked;

            continue;
        }

        std::filesystem::create_symlink (std::filesystem::path (real.get()), std::filesystem::path (to.getChild (name).get()), error);

        if (error)
            return fail (error);
    }

    return juce::Result::ok();
}

} // namespace telvor::detail
