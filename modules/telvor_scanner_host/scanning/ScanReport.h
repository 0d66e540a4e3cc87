#pragma once

#include "ScanResult.h"

#include <vector>

namespace telvor
{

/** Turns the results of a scan into what hosts use: JUCE's KnownPluginList XML (failed files
    on its blacklist) and a JSON report with every file's status. Stateless; any thread.
*/
struct ScanReport
{
    /** The plug-in list as KnownPluginList::createXml() writes it, with every character that
        XML 1.0 does not allow in a document (which a plug-in's name may hold) replaced by
        U+FFFD, so that any XML parser reads it.
    */
    static std::unique_ptr<juce::XmlElement> createPluginListXml (const std::vector<ScanResult>& results);

    /** The text with the characters that XML 1.0 does not allow replaced by U+FFFD. */
    static juce::String asXmlText (const juce::String& text);

    /** A JSON report: a summary and one entry per file. */
    static juce::var createJsonReport (const std::vector<ScanResult>& results);

    /** Writes text to a file through a temporary file beside it, so a reader never sees half
        of it. On failure the file is unchanged and the result says which file and why (the
        path is a folder, its folder does not exist, the system's reason).
    */
    static juce::Result writeAtomically (const juce::File& file, const juce::String& text);
};

} // namespace telvor
