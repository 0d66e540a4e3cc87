#include "../CacheLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CacheLock::CacheLock (const juce::File& cacheFile)
    : lockFile (cacheFile.getSiblingFile (cacheFile.getFileName() + ".lock"))
{
}

CacheLock::~CacheLock()
{
    if (fd >= 0)
        ::close (fd);
}

CacheLock::Attempt CacheLock::tryTake()
{
    if (held)
        return Attempt::taken;

    if (fd < 0)
    {
        // Never removed: removing a lock file while another process waits on it would let a
        // third take a lock of its own on a new file.
        fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (fd < 0)
        {
            error = "could not open the cache's lock file " + lockFile.getFullPathName() + ": " + juce::String (strerror (errno));
            return Attempt::failed;
        }
    }

    if (flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        held = true;
        return Attempt::taken;
    }

    if (errno == EWOULDBLOCK || errno == EINTR)
        return Attempt::busy;

    error = "could not lock " + lockFile.getFullPathName() + ": " + juce::String (strerror (errno));
    return Attempt::failed;
}
