#pragma once

#include <juce_core/juce_core.h>

/** Text from outside (a plug-in's name, a reason a scanner gave, a file's name, a left-behind
    log's lines) made safe to print: control characters (C0, DEL and C1) and the characters
    that reorder text on screen (bidirectional embeddings, overrides and isolates) are written
    as escapes such as \x1B or \u202E, so that nothing a plug-in says can move the cursor, set
    a terminal's title or hide text, and every item stays on its own line. And it is bounded:
    at most maxCharacters of the text are printed, then a mark that the rest was left out, so
    that a plug-in's name of megabytes cannot flood the terminal.

    Stateless; any thread.
*/
struct ConsoleText
{
    /** The most of a plug-in's text (a name, a reason, a line of a log) that is printed. */
    static constexpr int plugInTextCharacters = 300;

    /** The most of a reason that is printed: it may quote a plug-in's texts. */
    static constexpr int reasonCharacters = 2000;

    /** The most of a path that is printed: far longer than any path a system takes. */
    static constexpr int pathCharacters = 8192;

    /** The mark that ends a text that was cut short. */
    static constexpr const char* cutMark = " [...]";

    static juce::String safe (const juce::String& text, int maxCharacters = plugInTextCharacters);

    static juce::String safePath (const juce::String& path)     { return safe (path, pathCharacters); }
};
