#pragma once

#include "../types/ScannerOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace telvor
{

/** A format named "CLAP" that finds and describes CLAP plug-ins but never plays them: the
    framework hosts no CLAP, and this is what a host needs to list its CLAP plug-ins (and
    blacklist the bad ones) beside its VST3 ones.

    Register it in the host's AudioPluginFormatManager, and install OutOfProcessPluginScanner
    with KnownPluginList::setCustomScanner(): the list then hands every .clap module to a
    scanner process, exactly as it does VST3 ones.

    @code
    formatManager.addFormat (std::make_unique<ClapListingFormat>());
    @endcode

    - searchPathsForPlugins() finds .clap modules as ModuleFinder does (names of any bytes are
      safe), and getDefaultLocationsToSearch() lists the folders in CLAP_PATH and the standard
      CLAP folders of the system.
    - findAllTypesForFile() has the module described in a scanner process of its own, as the
      options given say, so that no plug-in's code runs in the host even without
      OutOfProcessPluginScanner installed (which a list with it never calls: that scanner's
      scanners are kept and reused across files, where this starts one per file).
    - createPluginInstance() fails, with a message that says so: to play a CLAP plug-in, a host
      brings its own CLAP hosting, which opens the module (the description's fileOrIdentifier)
      and creates the plug-in whose id gives the description's uniqueId (ClapModule::uniqueIdFor).

    Used as the framework uses its formats.
*/
class ClapListingFormat  : public juce::AudioPluginFormat
{
public:
    /** The message that createPluginInstance() fails with. */
    static constexpr const char* cannotPlayText = "this host lists CLAP plug-ins but cannot play them";

    /** Describes modules in scanners run as the options say. */
    explicit ClapListingFormat (const ScannerOptions& options = {});

    /** "CLAP". Any thread. */
    juce::String getName() const override;

    /** Has the module described in a scanner process of its own, and adds a description for
        each plug-in in it. Any thread; blocks it for as long as the scan takes.
    */
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& fileOrIdentifier) override;

    /** True for a name that ends in .clap. Any thread. */
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;

    /** The module's file name without its extension. Any thread. */
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override;

    /** True when the module's modification time is not the one the description holds. Any thread. */
    bool pluginNeedsRescanning (const juce::PluginDescription& description) override;

    /** True while the module's file exists. Any thread. */
    bool doesPluginStillExist (const juce::PluginDescription& description) override;

    /** True: CLAP modules are found in folders. Any thread. */
    bool canScanForPlugins() const override                 { return true; }

    /** False: each module must be loaded to be described. Any thread. */
    bool isTrivialToScan() const override                   { return false; }

    /** The .clap modules in or under the folders, as ModuleFinder finds them. Any thread. */
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch, bool recursive, bool allowAsync) override;

    /** The folders in CLAP_PATH, then the standard CLAP folders of this system. Any thread. */
    juce::FileSearchPath getDefaultLocationsToSearch() override;

    /** False: nothing is ever created. Any thread. */
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override    { return false; }

private:
    const ScannerOptions options;

    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override;
};

} // namespace telvor
