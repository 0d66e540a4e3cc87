/*
 * Tests how DisplayText makes text fit to show: characters that control a terminal or reorder text
 * become visible escapes, and text past a limit is cut and marked. The first test compares whole
 * results for short texts with a limit given; the second covers the limit for paths and the lower
 * one that safe uses by default.
 */
#include "TestSupport.h"

using namespace telvor;

namespace
{
    // Takes a code point, so that invisible characters such as 0x202e can be seen in the cases.
    juce::String character (juce::juce_wchar c)     { return juce::String::charToString (c); }
}

// What a plug-in names itself reaches a terminal or a window: nothing in it may act on the
// screen (move the cursor, set a title, reorder text, start a line), and nothing in it may
// be so long that it floods the screen.
TEST (DisplayText, WritesWhatActsOnTheScreenAsEscapesAndCutsLongTextShort)
{
    struct Case
    {
        const char* what;
        juce::String text;
        int maxCharacters;
        juce::String expected;
    };

    // Holds UTF-8 sequences of two, three and four bytes, which have to come back unchanged.
    const auto letters = juce::String::fromUTF8 ("Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x8e\xb9");

    // The limit counts characters of the text before they are escaped, and the mark comes on top
    // of it: three escape characters with a limit of 2 give two escapes of four characters each,
    // then the mark.
    const Case cases[] =
    {
        { "plain text",                            "ZamComp 2",                            300, "ZamComp 2" },
        { "letters beyond ASCII, emoji included",  letters,                                300, letters },
        { "a terminal's escape and bell",          juce::String::fromUTF8 ("Evil\x1b]0;title\x07"), 300, "Evil\\x1B]0;title\\x07" },
        { "line breaks and tabs",                  "a\r\nb\tc",                            300, "a\\x0D\\x0Ab\\x09c" },
        { "DEL and a C1 control",                  character (0x7f) + character (0x9b),    300, "\\x7F\\x9B" },
        { "an override that reverses text",        "abc" + character (0x202e) + "fdp.exe", 300, "abc\\u202Efdp.exe" },
        { "isolates and direction marks",          character (0x2066) + character (0x200f) + character (0x061c) + character (0x2069),
                                                                                           300, "\\u2066\\u200F\\u061C\\u2069" },
        { "the first character past the C1s",      character (0xa0),                       300, character (0xa0) },
        { "cut at the most characters",            "abcdef",                               3,   juce::String ("abc") + DisplayText::cutMark },
        { "as long as the most is not cut",        "abc",                                  3,   "abc" },
        { "an escaped character counts as one",    "\x1b\x1b\x1b",                         2,   juce::String ("\\x1B\\x1B") + DisplayText::cutMark },
        { "empty",                                 {},                                     300, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (DisplayText::safe (c.text, c.maxCharacters), c.expected) << c.what;
}

TEST (DisplayText, KeepsAPathOfAnyLengthASystemTakesAndBoundsOneItDoesNot)
{
    // The slash and the repeated letters together are exactly pathCharacters long, the most that
    // is kept whole.
    const auto longest = "/" + juce::String::repeatedString ("p", DisplayText::pathCharacters - 1);
    EXPECT_EQ (DisplayText::safePath (longest), longest);

    // Five characters too many are cut back to the same longest path, with the mark after it.
    const auto shown = DisplayText::safePath (longest + "/more");
    EXPECT_EQ (shown, longest + DisplayText::cutMark);

    // A plug-in's own text is cut far sooner.
    EXPECT_EQ (DisplayText::safe (longest).length(),
               DisplayText::plugInTextCharacters + (int) strlen (DisplayText::cutMark));
}
