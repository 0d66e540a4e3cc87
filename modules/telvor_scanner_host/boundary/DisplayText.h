#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** Text from outside (a plug-in's name, a reason a scanner gave, a file's name, a left-behind
    log's lines) made safe to show, on a terminal or in a window: control characters (C0, DEL
    and C1) and the characters that reorder text on screen (bidirectional embeddings,
    overrides and isolates) are written as escapes such as \x1B or \u202E, so that nothing a
    plug-in says can move the cursor, set a terminal's title or hide text, and every item stays
    on its own line. And it is bounded: at most maxCharacters of the text are shown, then a
    mark that the rest was left out, so that a plug-in's name of megabytes cannot flood the
    screen.

    Public, so that a host shows what it got from a scan the same way: a file's name above all,
    which an outcome keeps as it is, since it is what the outcome is found by.

    Stateless; any thread.
*/
struct DisplayText
{
    /** The most of a plug-in's text (a name, a reason, a line of a log) that is shown. */
    static constexpr int plugInTextCharacters = 300;

    /** The most of a reason that is shown: it may quote a plug-in's texts. */
    static constexpr int reasonCharacters = 2000;

    /** The most of a path that is shown: far longer than any path a system takes. */
    static constexpr int pathCharacters = 8192;

    /** The mark that ends a text that was cut short. */
    static constexpr const char* cutMark = " [...]";

    /** The text with what is hidden written as escapes, cut at maxCharacters. */
    static juce::String safe (const juce::String& text, int maxCharacters = plugInTextCharacters);

    /** A path, as safe(), with room for any path. */
    static juce::String safePath (const juce::String& path)     { return safe (path, pathCharacters); }
};

} // namespace telvor
