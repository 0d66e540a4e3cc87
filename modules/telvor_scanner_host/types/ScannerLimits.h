#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** What one scanner, with everything it starts, may take of the machine: bounds that the
    plug-in inside it cannot raise. A bound of 0 (or less) is no bound.

    How they hold:
    - On Linux the scanner starts with resource limits set as both soft and hard limits, which
      it cannot raise: open files, the size of a file it writes, and, inside the user
      namespace that holds it, processes and threads (which the namespace counts on its own;
      where no user namespace can be made, that count would be the user's whole count, and is
      watched instead). The host watches the memory (resident, of all its processes), the
      processes and threads, and the open files of what it runs, about ten times a second, and
      kills a scanner that reaches a bound. The system's out-of-memory killer takes a scanner
      before anything else (oom_score_adj 1000).
    - On Windows the job object that holds the scanner bounds its committed memory and its
      processes, and the host watches both, as on Linux, where the system does not enforce
      them (Wine); there is no bound on open handles or file sizes.

    A module whose scanner reached a bound is reported in words that name it ("the scanner
    went past its memory bound of 4 GB, and was killed"). The defaults leave every real
    plug-in room to be scanned. A plain value.
*/
struct ScannerLimits
{
    /** Resident (on Windows, committed) memory of the scanner and everything it started. */
    juce::int64 memoryBytes = (juce::int64) 4 * 1024 * 1024 * 1024;

    /** Processes and threads (on Windows, processes) that it may run at once. */
    int processes = 512;

    /** Files, pipes and sockets that one of its processes may hold open at once (Linux). */
    int openFiles = 4096;

    /** The size of a file that it writes (Linux). */
    juce::int64 fileSizeBytes = (juce::int64) 1024 * 1024 * 1024;

    /** A number of bytes in words: "4 GB", "512 MB", "300 bytes". */
    static juce::String describeBytes (juce::int64 bytes);
};

} // namespace telvor
