/*
 * Turns a probe's finding into one line of text and finds that line again among everything the
 * probe's process printed. Both directions go through the same prefix and name table, so a finding
 * that is written can be read back.
 */
#include "LibraryProbe.h"

#include <cstring>

namespace telvor
{

namespace
{
    constexpr auto prefix = "telvor-load-probe: ";

    const std::pair<LibraryProbe::Finding, const char*> findingNames[] =
    {
        { LibraryProbe::Finding::loaded,       "loaded" },
        { LibraryProbe::Finding::noEntryPoint, "no-entry-point" },
        { LibraryProbe::Finding::noLibrary,    "no-library" },
        { LibraryProbe::Finding::notLoaded,    "not-loaded" },
    };
}

juce::String LibraryProbe::lineFor (Finding finding, const juce::String& detail)
{
    juce::String line (prefix);

    for (const auto& [f, name] : findingNames)
        if (f == finding)
            line << name;

    // Each line break becomes a space, because read() takes its input line by line and would lose
    // whatever followed the break.
    if (detail.isNotEmpty())
        line << " " << detail.replaceCharacters ("\r\n", "  ");

    return line;
}

std::optional<LibraryProbe::Report> LibraryProbe::read (const juce::StringArray& outputLines)
{
    for (int i = outputLines.size(); --i >= 0;)
    {
        const auto& line = outputLines[i];

        if (! line.startsWith (prefix))
            continue;

        const auto rest = line.substring ((int) std::strlen (prefix));
        const auto name = rest.upToFirstOccurrenceOf (" ", false, false);

        // A name that is not in the table ends nothing: the search goes on to earlier lines.
        for (const auto& [finding, n] : findingNames)
            if (name == n)
                return Report { finding, rest.fromFirstOccurrenceOf (" ", false, false) };
    }

    return std::nullopt;
}

} // namespace telvor
