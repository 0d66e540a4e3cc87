#pragma once

#include "../types/ScanResult.h"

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
};

} // namespace telvor
