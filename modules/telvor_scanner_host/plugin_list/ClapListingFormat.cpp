#include "ClapListingFormat.h"

#include "../files/ModuleFinder.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor
{

juce::String ClapListingFormat::getName() const
{
    return ClapModule::formatName;
}

void ClapListingFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier)
{
    std::vector<ClapModule::Plugin> plugins;
    ClapModule::describe (juce::File (fileOrIdentifier), plugins);

    for (auto& plugin : plugins)
        results.add (new juce::PluginDescription (plugin.description));
}

bool ClapListingFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    return ClapModule::hasModuleName (fileOrIdentifier);
}

juce::String ClapListingFormat::getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier)
{
    return juce::File (fileOrIdentifier).getFileNameWithoutExtension();
}

bool ClapListingFormat::pluginNeedsRescanning (const juce::PluginDescription& description)
{
    return juce::File (description.fileOrIdentifier).getLastModificationTime() != description.lastFileModTime;
}

bool ClapListingFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    return juce::File (description.fileOrIdentifier).exists();
}

juce::StringArray ClapListingFormat::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch, bool recursive, bool)
{
    juce::StringArray folders;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
        folders.add (directoriesToSearch[i].getFullPathName());

    return detail::ModuleFinder::findModules (folders, nullptr, recursive, detail::ModuleFinder::clap);
}

juce::FileSearchPath ClapListingFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath path;

    for (const auto& folder : detail::ModuleFinder::defaultLocations (detail::ModuleFinder::clap))
        path.add (juce::File (folder));

    return path;
}

void ClapListingFormat::createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback)
{
    callback (nullptr, cannotPlayText);
}

} // namespace telvor
