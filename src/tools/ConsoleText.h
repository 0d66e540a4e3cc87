#pragma once

#include <juce_core/juce_core.h>

/** Text from outside (a plug-in's name, a reason a scanner gave, a file's name, a left-behind
    log's lines) made safe to print: control characters (C0, DEL and C1) and the characters
    that reorder text on screen (bidirectional embeddings, overrides and isolates) are written
    as escapes such as \x1B or \u202E, so that nothing a plug-in says can move the cursor, set
    a terminal's title or hide text, and every item stays on its own line.

    Stateless; any thread.
*/
struct ConsoleText
{
    static juce::String safe (const juce::String& text);
};
