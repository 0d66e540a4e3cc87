/*
 * Redraws one line of standard error by going back to its start and writing over it; shownLength
 * carries the width of the last draw between calls, so that what it left behind can be blanked.
 */
#include "tools/ProgressLine.h"

#include <iostream>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <unistd.h>
#endif

ProgressLine::ProgressLine()
{
   #if JUCE_WINDOWS
    DWORD mode = 0;
    onTerminal = GetConsoleMode (GetStdHandle (STD_ERROR_HANDLE), &mode) != 0;
   #else
    onTerminal = isatty (STDERR_FILENO) != 0;
   #endif
}

void ProgressLine::show (const juce::String& text)
{
    const auto line = text.substring (0, maxWidth);
    // A text of 12 characters after one of 20 needs 8 blanks; a longer one needs none.
    const auto blanks = juce::jmax (0, shownLength - line.length());

    std::cerr << "\r" << line << std::string ((size_t) blanks, ' ') << std::flush;
    shownLength = line.length();
}

void ProgressLine::clear()
{
    if (shownLength > 0)
        std::cerr << "\r" << std::string ((size_t) shownLength, ' ') << "\r" << std::flush;

    shownLength = 0;
}

void ProgressLine::finish()
{
    if (shownLength > 0)
        std::cerr << std::endl;

    shownLength = 0;
}
