#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace telvor::detail
{

/** How a child is started on Linux: with clone() and no fork handlers of the library's, and,
    until it becomes its program (or the reaper that runs its program), the system's own calls
    only: in the copy of a multi-threaded process that clone() makes, a library's state (the
    sanitizers' included) and its locks cannot be trusted. The copy joins namespaces, sets the
    child's bounds and lays out its descriptors as its Plan says.

    Stateless; any thread.
*/
struct ChildClone
{
    /** Everything the new process needs, made before clone(). */
    struct Plan
    {
        char* const* argv = nullptr;
        char* const* envp = nullptr;
        int outWrite = -1, errWrite = -1, execWrite = -1, statusWrite = -1, lifelineRead = -1;
        unsigned int maxFd = 1024;
        bool closeStandardStreams = false, viaReaper = false, pidNamespace = false, mapIds = false;
        pid_t host = 0;
        std::string uidMap, gidMap;

        // Resource limits set in the new process, soft and hard alike, so that nothing it runs
        // can raise them; the process count only where a user namespace of its own counts it.
        struct Limit { int resource; juce::uint64 value; };
        Limit limits[3] {};
        int numLimits = 0;
        juce::uint64 processLimit = 0;
    };


    /** Starts the copy with these clone flags (0, or namespaces); in the parent, the child's
        id, or -1 with errno. The copy never returns from here.
    */
    static pid_t start (unsigned long flags, const Plan& plan);

    /** This process's environment with the overrides applied (an empty value removes one). */
    static std::vector<std::string> environmentWith (const std::map<juce::String, juce::String>& overrides);

    /** The strings as the argument vector that execve() takes, ending in a null pointer. */
    static std::vector<char*> pointersTo (std::vector<std::string>& strings);
};

} // namespace telvor::detail
