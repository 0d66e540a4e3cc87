/*
 * Checks how bytes become valid UTF-8 text, with Utf8Text::fromBytes on a whole buffer and
 * Utf8Text::readString on zero-ended strings from a stream. In both, a byte that is not part of
 * well-formed UTF-8 becomes U+FFFD.
 */
#include "TestSupport.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

using namespace telvor;

TEST (Utf8Text, KeepsWellFormedTextAndReplacesEachBadByte)
{
    struct Case { std::string bytes; std::string expected; };
    const std::string bad = "\xef\xbf\xbd";

    // The \xff literal is split because the b after it would be read as another hex digit. In the
    // last row the length 3 keeps the zero, which is replaced like a bad byte, so 3 bytes become
    // 5.
    const Case cases[] =
    {
        { "plain",                          "plain" },
        { "\xc3\xbc \xe2\x99\xab \xf0\x9f\x8e\xb9", "\xc3\xbc \xe2\x99\xab \xf0\x9f\x8e\xb9" },
        { "a\xff" "b",                      "a" + bad + "b" },
        { "\xc0\xaf",                       bad + bad },                 // overlong '/'
        { "\xe0\x80\xaf",                   bad + bad + bad },           // overlong, three bytes
        { "\xed\xa0\x80",                   bad + bad + bad },           // a surrogate
        { "\xf4\x90\x80\x80",               bad + bad + bad + bad },     // above U+10FFFF
        { "x\xe2\x99",                      "x" + bad + bad },           // cut short at the end
        { "\x80\xbf",                       bad + bad },                 // lone continuation bytes
        { std::string ("a\0b", 3),          "a" + bad + "b" },
    };

    for (const auto& c : cases)
    {
        // Cutting the text after its first character must lose no byte: a, U+FFFD, b is 5 bytes, 1
        // before the cut and 4 after it.
        const auto text = Utf8Text::fromBytes (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (text.toStdString(), c.expected);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));

        // The operations that overran their buffers on invalid text must now be safe.
        EXPECT_EQ (text.substring (1).getNumBytesAsUTF8() + text.substring (0, 1).getNumBytesAsUTF8(), text.getNumBytesAsUTF8());
    }
}

TEST (Utf8Text, ReadStringStopsAtZeroOrEnd)
{
    // Seven bytes: the first read takes "one" and its zero, the second runs to the end without
    // finding a zero, and the third gives an empty string.
    const std::string data ("one\0tw\xff", 7);
    juce::MemoryInputStream in (data.data(), data.size(), false);
    EXPECT_EQ (Utf8Text::readString (in), "one");
    EXPECT_EQ (Utf8Text::readString (in).toStdString(), "tw\xef\xbf\xbd");
    EXPECT_EQ (Utf8Text::readString (in), "");
}
