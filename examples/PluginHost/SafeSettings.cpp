/*
 * Checks how deeply XML is nested before JUCE's recursive parser gets it, once for the whole
 * settings file and again for each value read as XML. The check is a flat scan over the bytes that
 * tracks only depth, so it accepts malformed text and leaves syntax to the parser.
 */
#include "SafeSettings.h"

#include <cstring>

bool SafeSettings::isShallow (const char* xml, size_t size, int maxDepth)
{
    int depth = 0;

    // Without a terminator, this moves the position beyond the size, which ends the outer loop.
    const auto skipPast = [&] (size_t& at, const char* end)
    {
        const auto length = std::strlen (end);

        while (at + length <= size && std::memcmp (xml + at, end, length) != 0)
            ++at;

        at += length;
    };

    for (size_t at = 0; at < size;)
    {
        if (xml[at] != '<')
        {
            ++at;
            continue;
        }

        // The remaining length is compared first, so a marker cut off at the end is not read past
        // the buffer.
        const auto startsWith = [&] (const char* text) { return size - at >= std::strlen (text) && std::memcmp (xml + at, text, std::strlen (text)) == 0; };

        if (startsWith ("<!--"))           { skipPast (at, "-->"); continue; }
        if (startsWith ("<![CDATA["))      { skipPast (at, "]]>"); continue; }
        if (startsWith ("<?") || startsWith ("<!"))
        {
            skipPast (at, ">");
            continue;
        }

        const auto closing = startsWith ("</");
        char quote = 0;
        bool emptyElement = false;

        // To the end of the tag; a '>' inside a quoted attribute value does not end it.
        for (++at; at < size; ++at)
        {
            const auto c = xml[at];

            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '>')
            {
                // For <a><b/></a> the depth goes to 1, stays there at the self-closing b, and
                // returns to 0. With a limit of 64, the 65th nested element fails.
                emptyElement = xml[at - 1] == '/';
                ++at;
                break;
            }
        }

        if (closing)
            --depth;
        else if (! emptyElement && ++depth > maxDepth)
            return false;
    }

    return true;
}

std::unique_ptr<juce::PropertiesFile> SafeSettings::open (const juce::File& file, const juce::PropertiesFile::Options& options,
                                                          juce::String& problem)
{
    if (file.existsAsFile())
    {
        juce::MemoryBlock bytes;
        // The size is tested first, so an oversized file is never loaded into memory.
        const auto readable = file.getSize() <= largestFileBytes && file.loadFileAsData (bytes);

        if (! readable || ! isShallow (static_cast<const char*> (bytes.getData()), bytes.getSize()))
        {
            const auto aside = file.getSiblingFile (file.getFileName() + ".unreadable");
            aside.deleteFile();
            const auto moved = file.moveFileTo (aside);
            problem = "The settings " + telvor::DisplayText::safePath (file.getFullPathName())
                        + (readable ? " are nested deeper than any settings are" : " are larger than any settings are")
                        + (moved ? ", and were kept as " + telvor::DisplayText::safePath (aside.getFullPathName()) + "; the list starts empty"
                                 : ", and could not be moved aside; they are not read");

            // With an empty File there is nothing to load, so the file left in place does not
            // reach the parser.
            if (! moved)
                return std::make_unique<juce::PropertiesFile> (juce::File(), options);
        }
    }

    return std::make_unique<juce::PropertiesFile> (file, options);
}

std::unique_ptr<juce::XmlElement> SafeSettings::readXml (const juce::PropertiesFile& settings, const juce::String& key)
{
    // The file's own check passes over quoted attribute values, so XML held in one has not had its
    // depth counted yet. The raw pointer belongs to this string, which must outlive it.
    const auto text = settings.getValue (key);
    const auto* utf8 = text.toRawUTF8();

    if (text.isEmpty() || ! isShallow (utf8, std::strlen (utf8)))
        return nullptr;

    return juce::parseXML (text);
}
