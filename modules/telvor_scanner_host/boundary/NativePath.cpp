/*
 * Converts paths between juce::String and the system's own spelling, and joins and splits them in
 * that spelling without converting them. On Windows the surrogate pairs are handled here;
 * elsewhere the text checks and escapes are left to Utf8Text. A path should pass isText() before
 * toFile() makes a File of it, while toDisplayText() takes any path.
 */
#include "NativePath.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor::detail
{

NativePath::NativePath (const juce::File& file)  : path (fromText (file.getFullPathName())) {}

NativePath::Name NativePath::fromText (const juce::String& text)
{
   #if JUCE_WINDOWS
    // Encoded from the string's own bytes: the framework's toWideCharPointer() writes into the
    // string it is asked of, even a const one, which another thread may be reading.
    Name wide;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (juce::uint32) p.getAndAdvance();

        // Beyond U+FFFF a character takes two units: U+1F600 leaves 0xF600, whose upper bits give
        // 0xD83D and whose low ten bits give 0xDE00.
        if (c >= 0x10000)
        {
            wide += (wchar_t) (0xd800 + ((c - 0x10000) >> 10));
            wide += (wchar_t) (0xdc00 + ((c - 0x10000) & 0x3ff));
        }
        else
        {
            wide += (wchar_t) c;
        }
    }

    return wide;
   #else
    return text.toStdString();
   #endif
}

NativePath NativePath::getChild (const Name& name) const
{
   #if JUCE_WINDOWS
    const auto separator = L'\\';
   #else
    const auto separator = '/';
   #endif

    // A folder that already ends in a separator, such as the root "/", gets no second one: "/" and
    // "a" give "/a".
    if (! path.empty() && path.back() == separator)
        return NativePath (path + name);

    return NativePath (path + separator + name);
}

NativePath::Name NativePath::getName() const
{
   #if JUCE_WINDOWS
    const auto last = path.find_last_of (L"\\/");
   #else
    const auto last = path.find_last_of ('/');
   #endif

    // A path without a separator is its own name; one that ends in a separator has an empty name.
    return last == Name::npos ? path : path.substr (last + 1);
}

juce::File NativePath::toFile() const
{
    jassert (isText());
    return juce::File (toDisplayText());
}

#if JUCE_WINDOWS

bool NativePath::isText (const Name& name)
{
    for (size_t i = 0; i < name.size(); ++i)
    {
        const auto unit = (unsigned int) name[i];

        // A high unit followed by a low one is a single character, so both are passed over; a
        // surrogate that reaches the next branch is unpaired.
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < name.size() && (unsigned int) name[i + 1] >= 0xdc00 && (unsigned int) name[i + 1] <= 0xdfff)
            ++i;
        else if (unit >= 0xd800 && unit <= 0xdfff)
            return false;
    }

    return true;
}

juce::String NativePath::toDisplayText (const Name& name)
{
    if (isText (name))
        return juce::String (name.c_str());

    juce::String text;

    for (size_t i = 0; i < name.size(); ++i)
    {
        const auto unit = (unsigned int) name[i];

        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < name.size() && (unsigned int) name[i + 1] >= 0xdc00 && (unsigned int) name[i + 1] <= 0xdfff)
        {
            // Both units are converted together, since neither half is a character by itself.
            text += juce::String (name.substr (i, 2).c_str());
            ++i;
        }
        else if (unit >= 0xd800 && unit <= 0xdfff)
        {
            text += "\\u" + juce::String::toHexString ((int) unit).toUpperCase();
        }
        else
        {
            text += (juce::juce_wchar) unit;
        }
    }

    return text;
}

#else

bool NativePath::isText (const Name& name)
{
    return Utf8Text::isValid (name.data(), name.size());
}

juce::String NativePath::toDisplayText (const Name& name)
{
    return Utf8Text::fromBytesEscaped (name.data(), name.size());
}

#endif

} // namespace telvor::detail
