#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** What the host and a scanner executable in its second role, on Linux, say to each other: the
    reaper that holds a scanner, and everything the scanner starts, so that nothing outlives it
    (the reaper itself is the scanner's: ReaperRole, in the scanner's sources). The coordinator
    starts the scanner executable as

        EXECUTABLE --telvor-reaper MODE STREAMS -- PROGRAM ARGUMENTS...

    with these descriptors open: 3, the status pipe, on which the reaper writes records (the
    program's id, then how it ended); 4, the lifeline, on which a byte, or the lifeline's end,
    asks the reaper to kill the program; 5, the exec pipe, on which a program that cannot be
    started reports the system's error (it closes by itself when the program starts); and, when
    STREAMS is "pipes", 6 and 7, which become the program's standard output and error (when it
    is "closed", the program starts with descriptors 0, 1 and 2 closed).

    MODE is "namespace" when the reaper is the first process of a PID namespace of its own (the
    system then ends every process in it when the reaper ends), or "subreaper": the reaper then
    inherits every orphan among the program's descendants, and ends them when the program ends.
    The program gets the reaper's environment. Signals sent to the reaper, but SIGKILL and
    SIGSTOP, are passed on to the program.

    A fresh process and not a copy of the host, so that a large host does not pay a page copy
    for every page it writes while its scanners run.
*/
struct ScannerReaper
{
    static constexpr const char* argument = "--telvor-reaper";
    static constexpr const char* namespaceMode = "namespace";
    static constexpr const char* subreaperMode = "subreaper";
    static constexpr const char* pipedStreams = "pipes";
    static constexpr const char* closedStreams = "closed";

    static constexpr int statusFd = 3, lifelineFd = 4, execFd = 5, outputFd = 6, errorFd = 7;

    /** What the reaper writes on the status pipe: a kind, then a value, as two ints. */
    enum Record : int
    {
        programIdRecord = 1,        ///< the program's process id, once it has been started
        programStatusRecord = 2,    ///< its wait status, once it has ended
        programPeakRecord = 3       ///< its peak resident memory in KiB, with that of what it
                                    ///< waited for, just before its status: a program forked
                                    ///< from the reaper starts with none of the host's
    };
};

} // namespace telvor
