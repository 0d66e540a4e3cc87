#pragma once

/** Makes sure that descriptors 0, 1 and 2 are open, and that a closed standard output
    cannot end the process.

    A coordinator may start the scanner with its standard streams closed. The next file the
    process opens would then get descriptor 0, and JUCE's file streams treat a handle of 0 as
    "not open" and silently drop every write. Call this first thing in main(), on the main
    thread, before anything opens a file.
*/
struct StandardStreams
{
    static void ensureOpen();
};
