#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>
#include <vector>

namespace telvor::detail
{

/** The processes under a scanner and what they hold, read from /proc, which names them as this
    process sees them whatever namespace they run in. Each look is bounded: a tree that keeps
    growing is taken in part.

    Stateless; any thread.
*/
struct ProcessTree
{
    /** What the processes under a root hold together. */
    struct Use
    {
        juce::int64 residentBytes = 0;
        int tasks = 0, mostOpenFiles = 0;
    };

    /** A process's parent, or 0 when it cannot be read. */
    static pid_t parentOf (pid_t process);

    /** The processes under root (itself first), as each thread lists the children it started;
        the threads they run are counted into numTasks, if given.
    */
    static std::vector<pid_t> under (pid_t root, int* numTasks = nullptr);

    /** What the processes under root hold: their resident memory, their threads and, if
        asked, the most files one of them has open.
    */
    static Use useOf (pid_t root, bool countOpenFiles);

    /** The most processes one look takes. */
    static constexpr size_t maxProcesses = 4096;
};

} // namespace telvor::detail
