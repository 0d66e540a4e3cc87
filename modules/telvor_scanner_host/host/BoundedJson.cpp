/*
 * Turns untrusted bytes or a file into a JSON value, running the cheap checks before the recursive
 * parser sees anything. A file must first pass as a regular file within the size bound, then its
 * bytes go through the same UTF-8 and nesting checks as bytes handed in directly.
 */
#include "BoundedJson.h"

#include "SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace
{
    // The deepest nesting outside strings, counted as the parser would meet it.
    bool nestedDeeperThan (const char* text, size_t size, int maxDepth)
    {
        int depth = 0;
        bool inString = false, escaped = false;

        for (size_t i = 0; i < size; ++i)
        {
            const auto c = text[i];

            if (inString)
            {
                // In "a\"[" the backslash shields the quote after it, so the string goes on and
                // its bracket is not counted.
                if (escaped)            escaped = false;
                else if (c == '\\')     escaped = true;
                else if (c == '"')      inString = false;
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (c == '[' || c == '{')
            {
                // With maxDepth 2, "[[1]]" passes and "[[[" stops at its third bracket.
                if (++depth > maxDepth)
                    return true;
            }
            else if (c == ']' || c == '}')
            {
                --depth;
            }
        }

        return false;
    }
}

juce::Result BoundedJson::parse (const void* data, size_t size, juce::var& result, int maxDepth)
{
    const auto* text = static_cast<const char*> (data);
    // Cleared first, so that a failed check leaves no earlier value in it.
    result = juce::var();

    if (! Utf8Text::isValid (text, size))
        return juce::Result::fail ("it is not UTF-8 text");

    if (nestedDeeperThan (text, size, maxDepth))
        return juce::Result::fail ("it is nested more than " + juce::String (maxDepth) + " levels deep");

    if (juce::JSON::parse (juce::String::fromUTF8 (text, (int) size), result).failed())
        return juce::Result::fail ("it is not valid JSON");

    return juce::Result::ok();
}

juce::Result BoundedJson::parseFile (const juce::File& file, size_t maxBytes, juce::var& result, int maxDepth)
{
    result = juce::var();

    if (SafeFiles::describe (file, true).kind != SafeFiles::Entry::Kind::file)
        return juce::Result::fail ("it is not a regular file");

    // One byte more than the bound tells a file that is too large, whatever it has grown to.
    const auto bytes = SafeFiles::readTail (file, maxBytes + 1, true);

    // With maxBytes 100, up to 101 bytes are asked for: 100 pass, while 101 are refused, as they
    // may be only the end of a longer file.
    if (bytes.getSize() > maxBytes)
        return juce::Result::fail ("it is larger than " + juce::String ((juce::int64) maxBytes) + " bytes");

    return parse (bytes.getData(), bytes.getSize(), result, maxDepth);
}
