/*
 * Takes an exclusive lock between processes on a file beside the cache, named after it with
 * ".lock" added. tryTake() does not block: it opens the file on first use, keeps the handle for
 * later attempts, and once the lock is held just confirms it. Closing the handle in the destructor
 * gives the lock up.
 */
#include "../CacheLock.h"

#include <windows.h>

CacheLock::CacheLock (const juce::File& cacheFile)
    : lockFile (cacheFile.getSiblingFile (cacheFile.getFileName() + ".lock"))
{
}

CacheLock::~CacheLock()
{
    if (handle != nullptr)
        CloseHandle ((HANDLE) handle);
}

CacheLock::Attempt CacheLock::tryTake()
{
    if (held)
        return Attempt::taken;

    if (handle == nullptr)
    {
        // Never removed: removing a lock file while another process waits on it would let a
        // third take a lock of its own on a new file.
        const auto h = CreateFileW (lockFile.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);

        // A failed open returns INVALID_HANDLE_VALUE, which is not null; keeping it out of the
        // member lets the next attempt open again.
        if (h == INVALID_HANDLE_VALUE)
        {
            error = "could not open the cache's lock file " + lockFile.getFullPathName() + " (error " + juce::String ((int) GetLastError()) + ")";
            return Attempt::failed;
        }

        handle = h;
    }

    // The zeroed offset and a length of 1 lock byte 0, which Windows allows even in an empty file.
    OVERLAPPED whole {};

    if (LockFileEx ((HANDLE) handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
    {
        held = true;
        return Attempt::taken;
    }

    if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING)
        return Attempt::busy;

    error = "could not lock " + lockFile.getFullPathName() + " (error " + juce::String ((int) GetLastError()) + ")";
    return Attempt::failed;
}
