#pragma once

#include "ScannerLimits.h"

#include <juce_core/juce_core.h>

namespace telvor
{

/** How scanners are run, wherever they are: by ScanJob (and so by telvor-scan) and by the
    KnownPluginList scanner (OutOfProcessPluginScanner). Each default is written here alone.
    A plain value.
*/
struct ScannerOptions
{
    /** The scanner executable: by default telvor-plugin-scanner beside the running program,
        where the CMake helper and our own build put it.
    */
    juce::File executable = defaultExecutable();

    /** How long a module may take before its scanner is killed and the module recorded as
        timed out; <= 0 waits for ever.
    */
    int timeoutMs = 30000;

    /** How many modules one scanner may load before it is replaced: a scanner keeps what the
        modules it loaded leave behind in it until it ends.
    */
    int modulesPerScanner = 50;

    /** Load every module in a scanner, even one whose bundle describes itself in a
        moduleinfo.json, which is otherwise read without loading the module.
    */
    bool loadAll = false;

    /** What each scanner, with everything it starts, may take of the machine. */
    ScannerLimits limits;

    /** Where scanners write their logs, and the ones that die leave them; it is made private to
        this user before it is used. Empty: ScanJob's is a "scanner-logs" folder beside its
        cache, or without one, and for the KnownPluginList scanner, defaultLogDirectory().
    */
    juce::File logDirectory;

    /** telvor-plugin-scanner (with .exe on Windows) beside the running program. Any thread. */
    static juce::File defaultExecutable();

    /** A folder for this user in the temporary folder (on Linux named after the user's id,
        since /tmp is shared). Any thread.
    */
    static juce::File defaultLogDirectory();
};

} // namespace telvor
