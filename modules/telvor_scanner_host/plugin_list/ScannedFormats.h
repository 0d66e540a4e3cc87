#pragma once

#include "../types/ScannerOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace telvor
{

/** The formats a host registers to list VST3 and CLAP plug-ins that are scanned out of process:
    SafeSearchVST3Format (the framework's VST3 format, with a search for plug-in files that no
    file name can crash) and ClapListingFormat (CLAP modules found and described, never played).
    On whichever JUCE the host has (from 8.0.11 the manager takes formats as unique pointers).

    @code
    juce::AudioPluginFormatManager formats;
    telvor::ScannedFormats::addTo (formats);
    @endcode

    Stateless; on the thread that owns the manager.
*/
struct ScannedFormats
{
    /** Adds both formats to the manager; CLAP modules that the list's own scan hands the CLAP
        format are described in scanners run as the options say.
    */
    static void addTo (juce::AudioPluginFormatManager& manager, const ScannerOptions& options = {});
};

} // namespace telvor
