#pragma once

#include <juce_core/juce_core.h>

/** What the stand-in scanner does to its own process and the machine, as plug-in code in a
    scanner could: end as a crash does, wait for ever, leave processes behind, take memory or
    files, leave a log that is not a plain file. Runs on the thread that asks.
*/
struct ProcessMisbehaviour
{
    /** Ends the process as a crash does. */
    [[noreturn]] static void crash();

    /** Waits for ever. */
    [[noreturn]] static void hang();

    /** Starts a process that waits for ever; false when none could be started. */
    static bool startSleeper();

    /** Starts a process that leaves its session, two forks deep, and waits for ever (on
        Windows, a plain child: the job object is tried through the fixture module).
    */
    static void startDaemon();

    /** Takes memory, 64 MB at a time and every page touched, up to 2 GB, then waits. */
    [[noreturn]] static void grabMemory();

    /** Opens files until it can open no more (POSIX), then waits. */
    [[noreturn]] static void openFilesUntilRefused();

    /** Leaves the scanner's log as the mode asks (log-fifo, log-zero, log-huge, log-secret;
        POSIX), the secret being secret.txt in the folder above the module's.
    */
    static void leaveLog (const juce::String& mode, const juce::String& module);
};
