#include "../FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    if (fd >= 0)
        ::close (fd);

    fd = -1;
    held = false;
}

FileLock::Attempt FileLock::tryTake()
{
    if (held)
        return Attempt::taken;

    if (fd < 0)
    {
        // Never removed while another process may wait on it: that would let a third take a
        // lock of its own on a new file.
        fd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (fd < 0)
        {
            error = "could not open the lock file " + lockFile.getFullPathName() + ": " + juce::String (strerror (errno));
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

void FileLock::removeAndRelease()
{
    if (held)
        ::unlink (lockFile.getFullPathName().toRawUTF8());

    close();
}

} // namespace telvor::detail
