#include "../FileLock.h"
#include "../../boundary/NativePath.h"

#include <windows.h>

namespace telvor::detail
{

FileLock::FileLock (const juce::File& lockedFile)
    : lockFile (lockedFile.getSiblingFile (lockedFile.getFileName() + ".lock"))
{
}

FileLock::~FileLock()
{
    close();
}

void FileLock::close()
{
    if (handle != nullptr)
        CloseHandle ((HANDLE) handle);

    handle = nullptr;
    held = false;
}

FileLock::Attempt FileLock::tryTake()
{
    if (held)
        return Attempt::taken;

    if (handle == nullptr)
    {
        // Never removed while another process may wait on it: that would let a third take a
        // lock of its own on a new file.
        const auto h = CreateFileW (NativePath::fromText (lockFile.getFullPathName()).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);

        if (h == INVALID_HANDLE_VALUE)
        {
            error = "could not open the lock file " + lockFile.getFullPathName() + " (error " + juce::String ((int) GetLastError()) + ")";
            return Attempt::failed;
        }

        handle = h;
    }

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

void FileLock::removeAndRelease()
{
    // Opened with FILE_SHARE_DELETE, so it can go while the handle holds the lock; it is gone
    // once the handle is closed.
    if (held)
        DeleteFileW (NativePath::fromText (lockFile.getFullPathName()).c_str());

    close();
}

} // namespace telvor::detail
