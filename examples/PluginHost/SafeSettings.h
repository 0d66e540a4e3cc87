#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

/** The host's settings, read with the framework's PropertiesFile, whose XML parser descends one
    call per nested element: a settings file (or a value in it) nested deeper than any settings
    are would overflow the stack on every start, and anyone who can write the file could
    shape it so. Such a file is set aside, and such a value passed over, before the parser sees
    it. Stateless; message thread.
*/
struct SafeSettings
{
    /** The settings in the file; one that cannot be parsed safely is first moved aside (to
        NAME.unreadable), and problem says so.
    */
    static std::unique_ptr<juce::PropertiesFile> open (const juce::File& file, const juce::PropertiesFile::Options& options,
                                                      juce::String& problem);

    /** A value that holds XML, parsed; null when it holds none, or XML nested too deep. */
    static std::unique_ptr<juce::XmlElement> readXml (const juce::PropertiesFile& settings, const juce::String& key);

    /** True when no element of the XML text lies more than maxDepth deep. Linear in the text's
        length, with no recursion.
    */
    static bool isShallow (const char* xml, size_t size, int maxDepth = deepestElements);

    /** Settings are a few levels deep; a plug-in list is three. */
    static constexpr int deepestElements = 64;

    /** The largest settings file read: a list of a hundred thousand plug-ins is far smaller. */
    static constexpr juce::int64 largestFileBytes = 256 * 1024 * 1024;
};
