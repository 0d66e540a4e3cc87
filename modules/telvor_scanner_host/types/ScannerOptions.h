#pragma once

#include "ModuleRules.h"
#include "ScannerLimits.h"

#include <juce_core/juce_core.h>

#include <functional>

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

    /** Time-outs of their own for particular modules, and the modules never to scan. */
    ModuleRules rules;

    /** Wait for a plug-in that opens a window while it is scanned (a licence, an activation,
        content it cannot find) until the user has answered it: while a window of its
        scanner's is open, its time-out stands still, up to userWindowBoundMs in all, after
        which the time-out runs again. Windows are looked for on the host's own display (on
        Linux, the X display of DISPLAY); with none, or false here, the time-out always runs.
    */
    bool waitForUserWindows = true;

    /** The longest a module's time-out may stand still for its windows, in all. */
    int userWindowBoundMs = 5 * 60 * 1000;

    /** Told on the scanning thread when a module's scanner opens a window (windowOpen true),
        about once a second while it stays open, and once when it closes; secondsWaiting is
        how long the module has waited for its user so far.
    */
    std::function<void (const juce::String& module, double secondsWaiting, bool windowOpen)> onWaitingForUser;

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
        this user before it is used. Empty: see logDirectoryBeside().
    */
    juce::File logDirectory;

    /** The log folder that scanners run with these options use: logDirectory when it is set;
        else, for a scan that keeps a cache, a "scanner-logs" folder beside the cache file; else
        defaultLogDirectory(). Any thread.
    */
    juce::File logDirectoryBeside (const juce::File& cacheFile = {}) const;

    /** The options with their log folder decided (logDirectoryBeside()). Any thread. */
    ScannerOptions withLogDirectoryBeside (const juce::File& cacheFile = {}) const;

    /** telvor-plugin-scanner (with .exe on Windows) beside the running program: the process's
        executable, wherever it was started from. Any thread.
    */
    static juce::File defaultExecutable();

    /** A folder for this user in the temporary folder (on Linux named after the user's id,
        since /tmp is shared). Any thread.
    */
    static juce::File defaultLogDirectory();
};

} // namespace telvor
