#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** The layout of a VST3 bundle, as the framework's VST3 format reads it, in one place for the
    scanner and the host:

        Name.vst3/Contents/<machine>-linux/Name.so           Linux (the machine as uname says)
        Name.vst3/Contents/x86_64-win/Name.vst3               Windows
        Name.vst3/Contents/MacOS/Name                         macOS
        Name.vst3/Contents/Resources/moduleinfo.json          its description of itself, where
        Name.vst3/Contents/moduleinfo.json                    JUCE 8 reads it, the first first

    On Windows the framework loads the module file inside a bundle, so that is what a scanner
    is handed for a bundle that has one. Each function looks at nothing on disk unless it says
    so. Stateless; any thread.
*/
struct Vst3Bundle
{
    /** The format's name, as the framework's VST3 format gives it and a scan request names it. */
    static constexpr const char* formatName = "VST3";
    static constexpr const char* fileExtension = ".vst3";

    /** The entry point that a VST3 module's library exports. */
    static constexpr const char* entrySymbol = "GetPluginFactory";

    static constexpr const char* contentsFolder = "Contents";
    static constexpr const char* resourcesFolder = "Resources";
    static constexpr const char* descriptionFile = "moduleinfo.json";

    /** The bundle that holds the module: the module itself, or on Windows the bundle around
        a module file inside one.
    */
    static juce::File bundleOf (const juce::File& module);

    /** The file that loading the module maps for this system: the module itself when it is a
        file, else the library inside the bundle (which need not exist).
    */
    static juce::File libraryOf (const juce::File& module);

    /** What a scanner is handed for a module: on Windows the module file inside a bundle, when
        the bundle has one (looked at on disk); elsewhere the module itself.
    */
    static juce::File fileToScan (const juce::File& module);

    /** The places of the bundle's description of itself, in the order JUCE 8 reads them. */
    static juce::Array<juce::File> descriptionPlaces (const juce::File& module);
};

} // namespace telvor
