#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** What both ends know of CLAP modules: how one is named and found, what a scanner reads of it
    and within which bounds, and the number a plug-in is known by.

    A CLAP module is one library file, Name.clap, that exports the entry "clap_entry". A scanner
    describes it without creating a plug-in (ClapDescriber, in the scanner's sources): uniqueId
    and deprecatedUid are a stable number made from the plug-in's id (uniqueIdFor()), and the id
    itself, the CLAP version the plug-in was built for and its whole feature list travel beside
    the description (ScannerMessages::PluginExtras), since a description has no place for them.

    Stateless; any thread.
*/
struct ClapModule
{
    static constexpr const char* formatName = "CLAP";
    static constexpr const char* fileExtension = ".clap";
    static constexpr const char* entrySymbol = "clap_entry";
    static constexpr const char* pluginFactoryId = "clap.plugin-factory";
    static constexpr const char* instrumentFeature = "instrument";

    /** The environment variable that lists more folders to search, as the system lists paths. */
    static constexpr const char* pathVariable = "CLAP_PATH";

    /** Bounds on what a descriptor may hand over: its number of plug-ins, the bytes of one text
        and the number of features. A text past its bound is cut, a feature past it dropped.
    */
    static constexpr juce::uint32 maxPlugins = 4096;
    static constexpr size_t maxTextBytes = 1024;
    static constexpr int maxFeatures = 64;

    /** True for a file name that ends in .clap. Looks at nothing on disk. */
    static bool hasModuleName (const juce::String& fileName);

    /** The stable number for a plug-in id: the same id gives the same number everywhere. */
    static int uniqueIdFor (const juce::String& pluginId);
};

} // namespace telvor
