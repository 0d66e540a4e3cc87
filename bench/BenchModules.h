#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/files/ModuleFinder.h>
#include <telvor_scanner_host/files/ScanCache.h>
#include <telvor_scanner_host/session/ScannerSession.h>

// The benchmark measures the host's insides as well as what a host may use.
using namespace telvor;
using namespace telvor::detail;

/** What the benchmark and the profile scan: the zam plug-ins, and fresh copies of them under
    new names (a module that was loaded once stays loaded in that process, so a measured scan
    needs one that never was). Any thread.
*/
struct BenchModules
{
    /** The zam plug-ins' bundles, sorted. */
    static juce::StringArray zam();

    /** The zam plug-ins' CLAP modules, sorted. */
    static juce::StringArray zamClap();

    /** copies copies of each original, in directory, as NameCopyN.vst3 with the module inside
        renamed to match (a CLAP module, a file, as NameCopyN.clap); their paths, in the order
        made.
    */
    static juce::StringArray copies (const juce::StringArray& originals, const juce::File& directory, int copies);
};
