/*
 * Registers the VST3 format, where the build hosts VST3, and the CLAP format with the manager,
 * which then owns them; the version branches differ only in how ownership is passed.
 */
#include "ScannedFormats.h"

#include "ClapListingFormat.h"
#include "SafeSearchVST3Format.h"

namespace telvor
{

void ScannedFormats::addTo (juce::AudioPluginFormatManager& manager, const ScannerOptions& options)
{
   #if JUCE_VERSION >= 0x8000b
    #if JUCE_PLUGINHOST_VST3
     manager.addFormat (std::make_unique<SafeSearchVST3Format>());
    #endif
    manager.addFormat (std::make_unique<ClapListingFormat> (options));
   #else
    #if JUCE_PLUGINHOST_VST3
     manager.addFormat (new SafeSearchVST3Format());
    #endif
    manager.addFormat (new ClapListingFormat (options));
   #endif
}

} // namespace telvor
