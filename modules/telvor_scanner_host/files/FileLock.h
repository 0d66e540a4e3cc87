#pragma once

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** An exclusive lock that belongs to a file or folder: a lock on FILE.lock beside it, which
    the system lets go when the process ends, however it ends.

    It keeps other scans off a cache while one uses it (two scans that shared a cache at once
    would each fold the journal into the file while the other still wrote to it, and lose
    results), and marks a scanner's folder as in use, so that another run's pruning leaves it.

    Use it from one thread.
*/
class FileLock
{
public:
    /** A lock for the file or folder given; nothing is opened yet. */
    explicit FileLock (const juce::File& lockedFile);

    /** Lets go of the lock, if it is held. The lock file stays. */
    ~FileLock();

    enum class Attempt
    {
        taken,      ///< the lock is ours now (or was already)
        busy,       ///< another process holds it
        failed      ///< it cannot be had: the lock file cannot be opened (see getError())
    };

    /** Tries to take the lock without waiting. */
    Attempt tryTake();

    /** Removes the lock file while the lock is held, and lets go of it: for a lock that belongs
        to a folder that is being removed, and whose name nobody uses again.
    */
    void removeAndRelease();

    /** Why the last attempt failed, naming the lock file. */
    const juce::String& getError() const noexcept      { return error; }

    /** The lock file. */
    const juce::File& getFile() const noexcept          { return lockFile; }

private:
    void close();

    const juce::File lockFile;
    juce::String error;
    bool held = false;
   #if JUCE_WINDOWS
    void* handle = nullptr;
   #else
    int fd = -1;
   #endif

    JUCE_DECLARE_NON_COPYABLE (FileLock)
};

} // namespace telvor::detail
