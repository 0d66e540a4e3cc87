#include "log/StandardStreams.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

void StandardStreams::ensureOpen()
{
   #if ! defined (_WIN32)
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (fcntl (fd, F_GETFD) == -1 && errno == EBADF)
        {
            // open() returns the lowest free descriptor, which is the one that is missing.
            const auto opened = open ("/dev/null", O_RDWR);

            if (opened > 2)
                close (opened);
        }
    }

    // A coordinator that stops reading our output must not kill us with SIGPIPE:
    // a failed write to standard output is simply ignored.
    signal (SIGPIPE, SIG_IGN);
   #endif
}
