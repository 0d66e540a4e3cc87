#pragma once

#include <juce_core/juce_core.h>

/** Keeps other scans off a cache while one uses it: an exclusive lock on a file beside the
    cache (FILE.lock), which the system lets go when the process ends, however it ends. Two
    scans that shared a cache at once would each fold the journal into the file while the
    other still wrote to it, and lose results.

    Use it from one thread.
*/
class CacheLock
{
public:
    explicit CacheLock (const juce::File& cacheFile);

    /** Lets go of the lock, if it is held. */
    ~CacheLock();

    enum class Attempt
    {
        taken,      ///< the lock is ours now (or was already)
        busy,       ///< another process holds it
        failed      ///< it cannot be had: the lock file cannot be opened (see getError())
    };

    /** Tries to take the lock without waiting. */
    Attempt tryTake();

    /** Why the last attempt failed, naming the lock file. */
    const juce::String& getError() const noexcept      { return error; }

    /** The lock file. */
    const juce::File& getFile() const noexcept          { return lockFile; }

private:
    const juce::File lockFile;
    juce::String error;
    bool held = false;
   #if JUCE_WINDOWS
    void* handle = nullptr;
   #else
    int fd = -1;
   #endif

    JUCE_DECLARE_NON_COPYABLE (CacheLock)
};
