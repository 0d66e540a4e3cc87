#pragma once

#include <telvor_scanner_wire/telvor_scanner_wire.h>

/** The scanner executable's third role, the probe that finds out why a module's library cannot
    be loaded (telvor::LibraryProbe says how the host starts it and reads what it says). It loads
    the library as the format would, asks it for the format's entry point without calling it,
    prints one line and ends at once.
*/
struct LoadProbeRole
{
    /** True when the command line asks this process to be a probe. */
    static bool isRequested (int argc, const char* const* argv);

    /** Runs as the probe, as its command line says, and ends the process. Call it first thing
        in main(), before anything else is set up.
    */
    [[noreturn]] static void run (int argc, const char* const* argv);
};
