#pragma once

#include <juce_core/juce_core.h>

/*  The processes a test looks for: scanners and what they started. Any thread. */

/** True while the process with this id runs (a zombie does not count). */
bool processIsRunning (int pid);

/** The ids of this process's children that hold scanners, running or not yet reaped (on
    Linux the reapers that the scanners run under).
*/
juce::Array<int> scannerChildren();

/** True once no child holds a scanner (scannerChildren()), waiting up to timeoutMs: scanners
    that are no longer used quit in the background, in a few milliseconds.
*/
bool scannersEnded (int timeoutMs = 10000);

#if ! JUCE_WINDOWS
/** The ids of running processes whose TMPDIR lies inside the given directory, whatever they
    are: a scanner's temporary folder is its log folder, and what its plug-in starts inherits it.
*/
juce::Array<int> processesRunningUnder (const juce::File& directory);

/** True once no process runs under the directory (processesRunningUnder()), waiting up to five
    seconds for what was killed to be gone.
*/
bool nothingRunsUnder (const juce::File& directory);
#endif

#if JUCE_WINDOWS
/** The ids of running scanners that the given process started (Windows keeps a process's
    parent id after the parent has ended).
*/
juce::Array<int> scannerChildrenOf (int parentPid);

/** The ids of running processes, whoever started them, whose executable has the file name of
    the one given.
*/
juce::Array<int> processesRunning (const juce::File& executable);

/** True where a console event that the system refuses must fail a test instead of skipping
    it: in the run inside a pseudo-terminal, where Wine delivers them.
*/
bool consoleEventsRequired();

/** True when this Windows program runs under Wine. */
bool runningUnderWine();

/** For a test whose console event the system refused to send: fails the test where console
    events are required (consoleEventsRequired()), and otherwise reports it as not run. Return
    from the test right after it.
*/
void consoleEventRefused (unsigned long error);
#endif
