#pragma once

#include "ScannerMessages.h"

#include <vector>

namespace telvor
{

/** CLAP modules, as a scanner describes them and as the host finds them, in one place for
    both ends.

    A CLAP module is one library file, Name.clap, that exports the entry "clap_entry". To
    describe it, the module is loaded, its entry's init() is called with the module's path, every
    descriptor is read from its plug-in factory, and deinit() is called before it is unloaded.
    No plug-in instance is ever created.

    A descriptor maps onto a juce::PluginDescription as a host expects: name, vendor, version
    and description; its features give the category and isInstrument (the "instrument"
    feature); uniqueId and deprecatedUid are a stable number made from the plug-in's id. The id
    itself, the CLAP version the plug-in was built for and its whole feature list travel beside
    the description (ScannerMessages::PluginExtras), since a description has no place for them.

    Stateless; any thread, except describe(), which runs the module's code and so belongs on
    the thread a module expects its entry to be called on (the message thread).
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

    /** One descriptor, described. */
    struct Plugin
    {
        juce::PluginDescription description;
        ScannerMessages::PluginExtras extras;
    };

    /** True for a file name that ends in .clap. Looks at nothing on disk. */
    static bool hasModuleName (const juce::String& fileName);

    /** Loads the module and describes every plug-in in it, as above. Fails, with the reason in
        words, when its init() refuses or it has no plug-in factory. A module that cannot be
        loaded, or has no entry, has no plug-ins, as has one whose factory lists none: why a
        library does not load is LibraryProbe's to find out, alone.
    */
    static juce::Result describe (const juce::File& module, std::vector<Plugin>& plugins);

    /** The stable number for a plug-in id: the same id gives the same number everywhere. */
    static int uniqueIdFor (const juce::String& pluginId);

    /** The category that a host shows for a feature list: "Instrument", "Effect", "Note Effect",
        "Analyzer", or the first feature; then, after a '|', the first feature that is not one
        of those, when there is one ("Effect|compressor").
    */
    static juce::String categoryFor (const juce::StringArray& features);
};

} // namespace telvor
