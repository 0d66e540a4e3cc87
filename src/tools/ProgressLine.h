#pragma once

#include <juce_core/juce_core.h>

/** One line of standard error that is redrawn in place while a scan runs, when standard error
    is a terminal (a console on Windows). It is cleared with blanks rather than escape
    sequences, which not every Windows console understands.

    Any thread, one at a time: the scan tool draws from the thread that stores results, and
    finishes on the main thread once that thread has ended.
*/
class ProgressLine
{
public:
    /** Looks at standard error once. */
    ProgressLine();

    /** True if standard error is a terminal, so that a line can be redrawn. */
    bool isOnTerminal() const noexcept      { return onTerminal; }

    /** Replaces the line with the text, cut to fit a narrow terminal. */
    void show (const juce::String& text);

    /** Empties the line, so that a message can be printed in its place. */
    void clear();

    /** Leaves the last line shown as it is and moves on to the next. */
    void finish();

    /** The widest line drawn, so that it never wraps on an 80-column terminal. */
    static constexpr int maxWidth = 79;

private:
    bool onTerminal = false;
    int shownLength = 0;
};
