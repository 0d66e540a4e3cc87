/*
 * Carries framed messages to and from another process over two named pipes. createPipe() makes
 * both and starts a reader thread; that thread polls the incoming pipe together with a private
 * wake pipe, and passes what it reads through deliver() to the owner's callbacks. sendMessage()
 * writes on the caller's thread, one frame at a time under writeLock, and opens the outgoing pipe
 * on first use. The atomic flags tell both sides when to give up, so a flag is set before wake()
 * is called. disconnect() ends the reader before it closes descriptors and removes the pipes.
 */
#include "../PrivatePipeConnection.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace telvor::detail
{

namespace
{
    // A write to a pipe whose reader has gone raises SIGPIPE, which would end a host that has
    // not chosen to ignore it. The signal is held back on this thread alone while we write,
    // and one that our write raised is taken off again, so the host's own handling stays as
    // it was.
    struct ScopedSigPipeHeld
    {
        ScopedSigPipeHeld()
        {
            sigemptyset (&pipeOnly);
            sigaddset (&pipeOnly, SIGPIPE);
            pthread_sigmask (SIG_BLOCK, &pipeOnly, &previous);

            sigset_t pending;
            sigpending (&pending);
            // Asked after the block is in place. Standard signals do not queue, so a SIGPIPE
            // already pending would merge with ours, and taking it off would lose one that the
            // host was due.
            wasPending = sigismember (&pending, SIGPIPE) == 1;
        }

        ~ScopedSigPipeHeld()
        {
            if (raised && ! wasPending)
            {
                // The zero timeout makes this a poll, not a wait. It must come before the old mask
                // is restored, or the pending signal would be delivered then.
                const timespec none {};
                sigtimedwait (&pipeOnly, nullptr, &none);
            }

            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        sigset_t pipeOnly {}, previous {};
        bool wasPending = false, raised = false;
    };

    // The longest a blocked send sleeps before it looks at stopping again, and so about how long
    // disconnect() may wait for writeLock.
    constexpr int pollStepMs = 50;
}

struct PrivatePipeConnection::Native
{
    Native (PrivatePipeConnection& o, juce::uint32 magic)  : owner (o), frames (magic) {}

    void run();
    bool deliver (const char* data, size_t size);
    void readWhatIsLeft();
    void end();
    int openForWriting (juce::uint32 deadline);
    void wake();

    PrivatePipeConnection& owner;
    LinkFrameReader frames;
    std::string inPath, outPath;
    int readFd = -1, writeFd = -1, wakeFds[2] { -1, -1 };
    int timeoutMs = 8000;
    std::thread reader;
    std::mutex writeLock;
    // open: the named pipes exist and are ours to remove. ended: the reader has met the end of the
    // link or a refused frame. stopping: disconnect() wants everything to give up. finishing: the
    // reader takes what is in the pipe, then reports the end.
    std::atomic<bool> open { false }, ended { false }, stopping { false }, finishing { false };
};

PrivatePipeConnection::PrivatePipeConnection (juce::uint32 magic)
    : native (std::make_unique<Native> (*this, magic))
{
}

PrivatePipeConnection::~PrivatePipeConnection()
{
    disconnect();
}

juce::Result PrivatePipeConnection::createPipe (const juce::String& pipeName, int timeout)
{
    disconnect();
    auto& n = *native;
    n.timeoutMs = timeout > 0 ? timeout : 8000;

    // Where the framework's worker looks for a pipe of this name.
    const auto path = juce::File::isAbsolutePath (pipeName) ? pipeName : "/tmp/" + juce::File::createLegalFileName (pipeName);
    // Seen from this side: we read from the "_in" pipe and write to the "_out" pipe.
    n.inPath = (path + "_in").toStdString();
    n.outPath = (path + "_out").toStdString();

    const auto fail = [&] (const juce::String& reason)
    {
        disconnect();
        return juce::Result::fail ("could not create the pipe " + path + ": " + reason);
    };

    // open is still false here, so a file that already has this name, which makes mkfifo() fail,
    // is not removed later by disconnect().
    if (mkfifo (n.inPath.c_str(), 0600) != 0)
        return juce::Result::fail ("could not create the pipe " + path + ": " + juce::String (strerror (errno)));

    if (mkfifo (n.outPath.c_str(), 0600) != 0)
    {
        // Kept because unlink() may change errno.
        const auto error = errno;
        unlink (n.inPath.c_str());
        return juce::Result::fail ("could not create the pipe " + path + ": " + juce::String (strerror (error)));
    }

    // Set before the steps that can fail, because disconnect(), which fail() calls, removes the
    // two pipes only when open is true.
    n.open = true;

    // Opening for reading alone, without waiting for a writer: the pipe then ends when its
    // last writer closes it (the framework's own opens it for writing too, and never sees that).
    n.readFd = ::open (n.inPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (n.readFd < 0 || pipe2 (n.wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail (strerror (errno));

    // The disconnect() above left stopping set. The flags are cleared before the thread starts, so
    // that it does not act on those of an earlier connection.
    n.stopping = n.finishing = n.ended = false;

    try
    {
        n.reader = std::thread ([&n] { n.run(); });
    }
    catch (const std::system_error& e)
    {
        return fail ("no thread could be started to read it: " + juce::String (e.what()));
    }

    return juce::Result::ok();
}

void PrivatePipeConnection::Native::wake()
{
    // The result does not matter: if the wake pipe is too full to take the byte, it is readable
    // already and the reader wakes anyway.
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write (wakeFds[1], &byte, 1);
}

int PrivatePipeConnection::Native::openForWriting (juce::uint32 deadline)
{
    // The worker opens its end once it has started; until then there is nobody to write to.
    for (;;)
    {
        // Without a reader at the other end, a non-blocking open for writing fails with ENXIO,
        // which is the case to retry. Another error, a stop or the deadline returns -1.
        const auto fd = ::open (outPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

        if (fd >= 0 || (errno != ENXIO && errno != EINTR) || stopping || finishing || juce::Time::getMillisecondCounter() >= deadline)
            return fd;

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

bool PrivatePipeConnection::sendMessage (const juce::MemoryBlock& message, int timeoutMs)
{
    auto& n = *native;
    // Held for the whole frame, so that frames from several threads cannot mix, and so that
    // disconnect() cannot close writeFd during a write.
    const std::lock_guard<std::mutex> lock (n.writeLock);

    if (! n.open || n.ended || n.stopping)
        return false;

    // One deadline covers both opening and writing. With a connection timeout of 8000, a timeoutMs
    // of 3000 gives 3000 ms, while 20000 or -1 gives 8000.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) (timeoutMs >= 0 ? juce::jmin (timeoutMs, n.timeoutMs) : n.timeoutMs);

    if (n.writeFd < 0 && (n.writeFd = n.openForWriting (deadline)) < 0)
        return false;

    // The frame is the magic, the size and then the payload, so a 5-byte message takes 13 bytes.
    juce::MemoryOutputStream framed (message.getSize() + 8);
    framed.writeInt ((int) n.frames.getMagic());
    framed.writeInt ((int) message.getSize());
    framed.write (message.getData(), message.getSize());

    auto* data = static_cast<const char*> (framed.getData());
    auto left = framed.getDataSize();
    ScopedSigPipeHeld held;

    while (left > 0)
    {
        const auto written = ::write (n.writeFd, data, left);

        if (written > 0)
        {
            data += written;
            left -= (size_t) written;
            continue;
        }

        // Noted before the return below, so that held takes our own SIGPIPE off as it goes out of
        // scope.
        if (written < 0 && errno == EPIPE)
            held.raised = true;

        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;

        const auto now = juce::Time::getMillisecondCounter();

        if (n.stopping || now >= deadline)
            return false;

        pollfd writable { n.writeFd, POLLOUT, 0 };
        // With 500 ms left this waits at most 50 ms, with 20 ms left at most 20.
        poll (&writable, 1, juce::jmin (pollStepMs, (int) (deadline - now)));
    }

    return true;
}

bool PrivatePipeConnection::isConnected() const
{
    // True as soon as createPipe() succeeds, even if the other end has not opened its pipes yet.
    return native->open && ! native->ended;
}

void PrivatePipeConnection::setMaximumMessageSize (size_t bytes)
{
    native->frames.setMaximumMessageSize (bytes);
}

bool PrivatePipeConnection::finishReading()
{
    auto& n = *native;

    if (! n.open || n.ended)
        return false;

    // A send that waits for the other end to open the pipe gives up too.
    n.finishing = true;
    n.wake();
    // True means only that the reader was asked; it reports the end later, from its own thread.
    return true;
}

void PrivatePipeConnection::disconnect()
{
    auto& n = *native;
    n.stopping = true;

    if (n.wakeFds[1] >= 0)
        n.wake();

    // A callback runs on the reader thread, which cannot join itself.
    if (n.reader.joinable() && n.reader.get_id() != std::this_thread::get_id())
        n.reader.join();

    // Taken only after stopping is set: a send in progress then gives up and releases the lock.
    const std::lock_guard<std::mutex> lock (n.writeLock);

    for (auto* fd : { &n.readFd, &n.writeFd, &n.wakeFds[0], &n.wakeFds[1] })
    {
        if (*fd >= 0)
            ::close (*fd);

        *fd = -1;
    }

    if (n.open)
    {
        unlink (n.inPath.c_str());
        unlink (n.outPath.c_str());
    }

    n.open = false;
}

bool PrivatePipeConnection::Native::deliver (const char* data, size_t size)
{
    if (frames.feed (data, size, [this] (const juce::MemoryBlock& message) { owner.messageReceived (message); }))
        return true;

    // Set before the callback, so isConnected() is already false inside it. The reader then
    // returns without calling end(), so a refusal is not followed by connectionEnded().
    ended = true;
    owner.messageRefused (frames.getRefusal());
    return false;
}

void PrivatePipeConnection::Native::end()
{
    ended = true;
    owner.connectionEnded();
}

void PrivatePipeConnection::Native::readWhatIsLeft()
{
    // Only what is in the pipe now: whatever the dead worker started may still be writing.
    int available = 0;

    if (ioctl (readFd, FIONREAD, &available) != 0)
        return;

    char buffer[65536];

    while (available > 0)
    {
        // The count taken above is the limit: with 100000 bytes waiting, full reads take 65536 and
        // then 34464, and bytes that arrive meanwhile are left.
        const auto got = ::read (readFd, buffer, (size_t) juce::jmin (available, (int) sizeof (buffer)));

        if (got <= 0 || ! deliver (buffer, (size_t) got))
            return;

        available -= (int) got;
    }
}

void PrivatePipeConnection::Native::run()
{
    char buffer[65536];

    for (;;)
    {
        pollfd fds[2] = { { readFd, POLLIN, 0 }, { wakeFds[0], POLLIN, 0 } };

        // There is no timeout, so with a silent peer only the wake pipe gets the thread out of
        // here.
        if (poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            end();
            return;
        }

        if (fds[1].revents != 0)
        {
            char ignored[16];
            // Emptied, or the next poll would return at once for the same byte.
            while (::read (wakeFds[0], ignored, sizeof (ignored)) > 0) {}

            // Looked at before finishing: a disconnect drops unread input and calls nothing back.
            if (stopping)
                return;

            if (finishing)
            {
                readWhatIsLeft();

                if (! ended)
                    end();

                return;
            }
        }

        if (fds[0].revents == 0)
            continue;

        // A hang-up without data also sets revents; read() then returns 0, which is handled below
        // as the end.
        const auto got = ::read (readFd, buffer, sizeof (buffer));

        if (got > 0)
        {
            if (! deliver (buffer, (size_t) got))
                return;
        }
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        {
            // Every writer has closed the pipe: all that was written has been read.
            if (! stopping)
                end();

            return;
        }
    }
}

} // namespace telvor::detail
