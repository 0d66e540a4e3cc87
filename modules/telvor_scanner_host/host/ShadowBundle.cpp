#include "ShadowBundle.h"

#include "SafeFiles.h"

#include <filesystem>

namespace
{
    std::filesystem::path pathOf (const juce::File& file)
    {
        return std::filesystem::u8path (file.getFullPathName().toStdString());
    }
}

ShadowBundle::ShadowBundle (const juce::File& realBundle, const juce::File& shadowFolder)
    : bundle (realBundle), folder (shadowFolder)
{
    if (const auto made = SafeFiles::makePrivateFolder (folder); made.failed())
        result = made;
    else
        result = linkAllBut (bundle, getFile(), 0);
}

ShadowBundle::~ShadowBundle()
{
    SafeFiles::removeTree (folder);
}

juce::Result ShadowBundle::linkAllBut (const juce::File& from, const juce::File& to, int level)
{
    // The bundle itself, its Contents and their Resources are made anew, so that their
    // moduleinfo.json can be left out; everything else is a link to the real thing.
    std::error_code error;
    std::filesystem::create_directory (pathOf (to), error);

    if (error)
        return juce::Result::fail ("could not make a stand-in for " + bundle.getFullPathName() + ": " + juce::String (error.message()));

    for (const auto& name : SafeFiles::listFolder (from, 10000))
    {
        const auto real = from.getChildFile (name);
        const auto remade = (level == 0 && name == "Contents") || (level == 1 && name == "Resources");

        // Dropped in Contents (level 1) and Contents/Resources (level 2); one lying directly in
        // the bundle's root (level 0) is linked like other files.
        if (name == "moduleinfo.json" && level > 0)
            continue;

        // An entry with one of these names that is not reported as a folder is linked whole below.
        if (remade && SafeFiles::describe (real, false).kind == SafeFiles::Entry::Kind::folder)
        {
            if (const auto linked = linkAllBut (real, to.getChildFile (name), level + 1); linked.failed())
                return linked;

            continue;
        }

        std::filesystem::create_symlink (pathOf (real), pathOf (to.getChildFile (name)), error);

        if (error)
            return juce::Result::fail ("could not make a stand-in for " + bundle.getFullPathName() + ": " + juce::String (error.message()));
    }

    return juce::Result::ok();
}
