/*
 * Runs the scanner executable once more on a single module and turns what it reports into words.
 * explain() launches the probe, waits for it within a bound and hands its output lines to
 * LibraryProbe; readReport() then sorts the finding. A returned text is the module's failure,
 * while text put in the result's diagnosis only adds to it. If the probe cannot be started, both
 * stay as they were.
 */
#include "LoadProbeDiagnosis.h"
#include "ScannerSupply.h"

#include "../types/ModuleFormat.h"

namespace telvor::detail
{

namespace
{
    constexpr int maxDetailCharacters = 500;

    juce::String shortened (const juce::String& text)
    {
        return text.length() > maxDetailCharacters ? text.substring (0, maxDetailCharacters) + " [...]" : text;
    }

    // What the probe's report says of the module: its failure, or a diagnosis.
    juce::String readReport (const LibraryProbe::Report& report, ScanResult& result)
    {
        const auto format = ModuleFormat::ofModule (result.file);
        // Every format other than CLAP is described by the VST3 symbol.
        const juce::String entrySymbol = format == ModuleFormat::clap ? ClapModule::entrySymbol : Vst3Bundle::entrySymbol;

        switch (report.finding)
        {
            case LibraryProbe::Finding::notLoaded:
                return "its library could not be loaded: " + shortened (report.detail);

            case LibraryProbe::Finding::noLibrary:
                return "it has no library for this system where the VST3 format looks for one: " + shortened (report.detail);

            case LibraryProbe::Finding::noEntryPoint:
                result.diagnosis = "its library loads, but has no " + format.getName() + " entry point (" + entrySymbol + ")";
                return {};

            case LibraryProbe::Finding::loaded:
                result.diagnosis = "its library loads and has a " + format.getName() + " entry point, but its plug-in factory gave no plug-in";
                return {};
        }

        return {};
    }
}

juce::String LoadProbeDiagnosis::explain (const ScannerOptions& options, ScanResult& result, const juce::String& asked, int timeoutMs,
                                          const std::function<void (ScannerCoordinator*)>& running)
{
    // Declared before the probe, so it is destroyed after it.
    ScannerFolder folder (options.logDirectory);

    if (folder.getResult().failed())
        return {};

    ScannerCoordinator probe;

    if (probe.launchLibraryProbe (ScannerSupply::coordinatorOptions (options, folder.getFile()), asked).failed())
        return {};

    running (&probe);
    // A limit of 30000 stays as it is; 0 and 90000 both become 60000.
    const auto longest = timeoutMs > 0 ? juce::jmin (timeoutMs, longestMs) : longestMs;
    const auto ended = probe.getProcess().waitForExit (longest);
    // Withdrawn on every path from here, before the probe goes out of scope, so the caller is not
    // left with a dangling pointer.
    running (nullptr);

    if (! ended)
    {
        probe.getProcess().kill();
        // Waits without a limit for the killed process to be gone.
        probe.getProcess().waitForExit (-1);
        result.diagnosis = "loading its library alone did not end within " + juce::String (longest / 1000) + " s";
        return {};
    }

    const auto report = LibraryProbe::read (probe.getProcess().getOutputLines());

    if (! report.has_value())
    {
        result.diagnosis = "loading its library alone ended without a word (" + probe.getProcess().describeEnd() + ")";
        return {};
    }

    return readReport (*report, result);
}

} // namespace telvor::detail
