#pragma once

#include <telvor_scanner_wire/telvor_scanner_wire.h>

/** The scanner executable's second role, on Linux: the reaper that holds a scanner and
    everything it starts, so that nothing outlives it. telvor::ScannerReaper says how the host
    starts it and what it tells the host; this runs it.
*/
struct ReaperRole
{
   #if JUCE_LINUX
    /** True when the command line asks this process to be a reaper. */
    static bool isRequested (int argc, const char* const* argv);

    /** Runs as the reaper, as its command line says; ends the process when the program has
        ended. Call it first thing in main(), before anything else is set up.
    */
    [[noreturn]] static void run (int argc, char* const* argv);
   #endif
};
