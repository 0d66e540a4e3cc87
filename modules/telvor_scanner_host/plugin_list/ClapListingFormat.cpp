/*
 * Fits the module finder and the scanner sessions to the framework's plug-in format interface.
 * Paths found by searchPathsForPlugins() go to findAllTypesForFile(), which turns a session's
 * result into descriptions; the path and modification time held in a description later tell
 * whether its module changed or vanished. The options, fixed at construction, are the only state
 * the calls share.
 */
#include "ClapListingFormat.h"

#include "../files/ModuleFinder.h"
#include "../boundary/SafeFiles.h"
#include "../session/ScannerSession.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor
{

// The log folder is settled once, here, because the options are const and findAllTypesForFile()
// makes that folder before each scan.
ClapListingFormat::ClapListingFormat (const ScannerOptions& o)  : options (o.withLogDirectoryBeside()) {}

juce::String ClapListingFormat::getName() const
{
    return ClapModule::formatName;
}

void ClapListingFormat::findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier)
{
    // The logs hold what plug-ins printed: they go nowhere that someone else could read or lay
    // traps in; a folder that cannot be made so leaves the module undescribed.
    if (detail::SafeFiles::makePrivateFolder (options.logDirectory).failed())
        return;

    // A session for each call: the list may call from several threads at once.
    const auto scanned = detail::ScannerSession (options).scan (fileOrIdentifier);

    // Only the plug-ins are passed on, not the scan's status: a module that gave none leaves the
    // results as they were, just as a log folder that could not be made does. The array owns the
    // copies.
    for (const auto& plugin : scanned.plugins)
        results.add (new juce::PluginDescription (plugin));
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
    // Any difference counts, so a module replaced by one with an earlier time is scanned again
    // too.
    return juce::File (description.fileOrIdentifier).getLastModificationTime() != description.lastFileModTime;
}

bool ClapListingFormat::doesPluginStillExist (const juce::PluginDescription& description)
{
    // True for a folder as well as a file, so a module that is a bundle directory counts.
    return juce::File (description.fileOrIdentifier).exists();
}

juce::StringArray ClapListingFormat::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch, bool recursive, bool)
{
    juce::StringArray folders;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
        folders.add (directoriesToSearch[i].getFullPathName());

    return detail::ModuleFinder::findModules (folders, nullptr, recursive, std::vector<ModuleFormat> { ModuleFormat::clap });
}

juce::FileSearchPath ClapListingFormat::getDefaultLocationsToSearch()
{
    juce::FileSearchPath path;

    for (const auto& folder : detail::ModuleFinder::defaultLocations (std::vector<ModuleFormat> { ModuleFormat::clap }))
        path.add (juce::File (folder));

    return path;
}

void ClapListingFormat::createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback)
{
    // Called before this returns, with no instance, so a caller waiting for the callback gets its
    // answer.
    callback (nullptr, cannotPlayText);
}

} // namespace telvor
