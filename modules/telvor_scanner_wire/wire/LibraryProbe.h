#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace telvor
{

/** What the host and a scanner executable in its third role say to each other: the probe that
    finds out why a module's library cannot be loaded, which a scanner cannot tell (its format
    finds "no plug-ins" whatever the reason). The host starts it, held as it holds a scanner, as

        EXECUTABLE --telvor-load-probe MODULE

    and it loads the module's library as the framework's VST3 format would (the library inside
    the bundle for this system; a CLAP module is its own library), asks it for the format's
    entry point (GetPluginFactory, or clap_entry) without calling it, prints
    one line that says what it found, and ends at once: nothing of the library's runs but what
    loading it runs. The line is

        telvor-load-probe: loaded
        telvor-load-probe: no-entry-point
        telvor-load-probe: no-library PATH
        telvor-load-probe: not-loaded LOADER'S MESSAGE

    The library's own code runs in the probe and may print too, so the host takes the last such
    line, and believes it no more than any output of a process that ran plug-in code. The probe
    itself is the scanner's (LoadProbeRole, in the scanner's sources). Stateless; any thread.
*/
struct LibraryProbe
{
    static constexpr const char* argument = "--telvor-load-probe";

    enum class Finding
    {
        loaded,         ///< the library loads and has the format's entry point
        noEntryPoint,   ///< it loads, but has no entry point
        noLibrary,      ///< there is no library where the format looks for it
        notLoaded       ///< the system's loader refused it, with its message
    };

    struct Report
    {
        Finding finding = Finding::loaded;

        /** The loader's message, or the path where no library was. */
        juce::String detail;
    };

    /** The line that says what the probe found. */
    static juce::String lineFor (Finding finding, const juce::String& detail);

    /** The report in the last line of the probe's output that holds one, if any. */
    static std::optional<Report> read (const juce::StringArray& outputLines);
};

} // namespace telvor
