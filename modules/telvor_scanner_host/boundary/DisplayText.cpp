/*
 * Copies a string one character at a time, spelling the hidden ones as escapes.
 */
#include "DisplayText.h"

namespace telvor
{

juce::String DisplayText::safe (const juce::String& text, int maxCharacters)
{
    const auto isHidden = [] (juce::juce_wchar c)
    {
        return c < 0x20 || (c >= 0x7f && c < 0xa0) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)
                || c == 0x200e || c == 0x200f || c == 0x061c;
    };

    juce::String result;
    result.preallocateBytes (juce::jmin (text.getNumBytesAsUTF8(), (size_t) maxCharacters * 4));

    auto p = text.getCharPointer();

    // The limit counts characters taken from the text, not written: one U+202E counts once but
    // adds the six characters of its escape.
    for (int count = 0; ! p.isEmpty() && count < maxCharacters; ++count)
    {
        const auto c = p.getAndAdvance();

        if (! isHidden (c))
            result += c;
        else if (c < 0x100)
            result += "\\x" + juce::String::toHexString ((int) c).toUpperCase().paddedLeft ('0', 2);
        else
            result += "\\u" + juce::String::toHexString ((int) c).toUpperCase().paddedLeft ('0', 4);
    }

    // p stands just past the last character taken, so a text of exactly maxCharacters gets no
    // mark.
    if (! p.isEmpty())
        result += cutMark;

    return result;
}

} // namespace telvor
