#include "ChildProcessLink.h"

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <poll.h>
 #include <unistd.h>
#endif

ChildProcessLink::ChildProcessLink (Listener& l, int timeout)
    : ChildProcessLinkConnection (false, magicHeader),
      Thread ("Scanner link ping"),
      listener (l),
      timeoutMs (timeout > 0 ? timeout : defaultTimeoutMs)
{
    resetCountdown();
}

void ChildProcessLink::resetCountdown()
{
    countdown = timeoutMs / 1000 + 1;
}

ChildProcessLink::~ChildProcessLink()
{
    close();
}

bool ChildProcessLink::createPipe (const juce::String& name)
{
    pipeName = name;
    return ChildProcessLinkConnection::createPipe (name, timeoutMs, true);
}

bool ChildProcessLink::start()
{
    if (! send ({ startMessage, (size_t) controlMessageSize }))
        return false;

    startThread (Priority::low);
    return true;
}

bool ChildProcessLink::send (const juce::MemoryBlock& message)
{
    // The pings go out from their own thread; a lock keeps a large message and a ping from
    // being interleaved on the pipe.
    const std::lock_guard<std::mutex> lock (sendLock);
    return sendMessage (message);
}

void ChildProcessLink::stop()
{
    if (isConnected())
        send ({ stopMessage, (size_t) controlMessageSize });

    close();
}

void ChildProcessLink::close()
{
    lostReported = true;
    signalThreadShouldExit();
    notify();

    // The pipe goes first, so that a ping still being written fails instead of holding the
    // ping thread; then the thread is waited for, never killed in the middle of a write.
    disconnect (4000, juce::InterprocessConnection::Notify::no);
    stopThread (-1);
}

void ChildProcessLink::setPinging (bool shouldPing)
{
    pinging = shouldPing;
}

void ChildProcessLink::connectionMade() {}

void ChildProcessLink::connectionLost()
{
    listener.linkEnded();
    reportLost();
}

void ChildProcessLink::messageReceived (const juce::MemoryBlock& message)
{
    resetCountdown();

    if (message.getSize() == (size_t) controlMessageSize)
    {
        if (message.matches (pingMessage, (size_t) controlMessageSize))
            return;

        // Only the mark that this side wrote counts: the worker runs plug-in code, which
        // could write the same bytes while it still has more to say.
        if (endMarkWritten && message.matches (endMark, (size_t) controlMessageSize))
        {
            listener.linkEnded();
            return;
        }
    }

    listener.linkMessageReceived (message);
}

bool ChildProcessLink::markWorkerEnded()
{
    if (! isConnected())
        return false;

   #if JUCE_WINDOWS
    // Our own pipe breaks when the worker's end closes, and the reading thread says so after
    // the last message.
    return true;
   #else
    // The framework opens the pipe that it reads for writing too, so it never sees its writer
    // go. A mark written into that pipe (the one named "_in" at the creating side, which the
    // framework puts in /tmp when its name is not a path) comes out behind everything the
    // worker wrote; short writes to a pipe are never split.
    const auto path = (juce::File::isAbsolutePath (pipeName) ? pipeName : "/tmp/" + juce::File::createLegalFileName (pipeName)) + "_in";
    const auto fd = ::open (path.toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);

    if (fd < 0)
        return false;

    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian (magicHeader),
                                     juce::ByteOrder::swapIfBigEndian ((juce::uint32) controlMessageSize) };
    char bytes[sizeof (header) + (size_t) controlMessageSize];
    memcpy (bytes, header, sizeof (header));
    memcpy (bytes + sizeof (header), endMark, (size_t) controlMessageSize);

    endMarkWritten = true;

    // A pipe still full of the worker's last messages takes the mark as soon as the link's
    // thread has read some of them.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) markWriteTimeoutMs;
    ssize_t written = -1;

    for (;;)
    {
        written = ::write (fd, bytes, sizeof (bytes));

        if (written >= 0 || (errno != EAGAIN && errno != EINTR) || juce::Time::getMillisecondCounter() >= deadline)
            break;

        pollfd writable { fd, POLLOUT, 0 };
        poll (&writable, 1, 50);
    }

    ::close (fd);
    return written == (ssize_t) sizeof (bytes);
   #endif
}

void ChildProcessLink::run()
{
    while (! threadShouldExit())
    {
        if (pinging && (--countdown <= 0 || ! send ({ pingMessage, (size_t) controlMessageSize })))
        {
            reportLost();
            return;
        }

        wait (1000);
    }
}

void ChildProcessLink::reportLost()
{
    if (! lostReported.exchange (true))
        listener.linkLost();
}
