/*
 * Runs the serving end of a named pipe that takes one local client and carries framed messages
 * both ways. createPipe() returns before a client has joined; run(), on its own thread, waits for
 * one, then reads, cuts the bytes into messages and calls the owner until the pipe breaks, a frame
 * is refused or cancelEvent is set. sendMessage() writes on its caller's thread once
 * connectedEvent is set. The events carry state between these threads, while writeLock keeps
 * frames whole and the handle open during a write. disconnect() has to signal first, then join,
 * then close.
 */
#include "../PrivatePipeConnection.h"
#include "../../boundary/NativePath.h"

#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <thread>

namespace telvor::detail
{

namespace
{
    // Only the user this process runs as may open the pipe; anyone coming in over the
    // network is refused even as that user.
    juce::String securityDescriptorForCurrentUser()
    {
        HANDLE token = nullptr;

        if (! OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token))
            return {};

        DWORD size = 0;
        // Called without a buffer, this fails but leaves the size needed in size; the second call
        // fills the buffer.
        GetTokenInformation (token, TokenUser, nullptr, 0, &size);
        juce::HeapBlock<char> buffer (size);
        juce::String result;

        if (GetTokenInformation (token, TokenUser, buffer.get(), size, &size))
        {
            LPWSTR sid = nullptr;

            if (ConvertSidToStringSidW (reinterpret_cast<TOKEN_USER*> (buffer.get())->User.Sid, &sid))
            {
                // P keeps inherited entries out. The refusal of network logons (NU) stands before
                // the grant, because entries are checked in order.
                result = "D:P(D;;GA;;;NU)(A;;GA;;;" + juce::String (sid) + ")";
                LocalFree (sid);
            }
        }

        CloseHandle (token);
        return result;
    }

    // Waits for an overlapped operation, or for the cancel event; false if it did not
    // complete (cancelled, failed, or timed out), in which case it has been cancelled.
    bool finishOverlapped (HANDLE pipe, OVERLAPPED& overlapped, HANDLE cancel, DWORD timeoutMs, DWORD& transferred)
    {
        const HANDLE events[] = { overlapped.hEvent, cancel };
        const auto waited = WaitForMultipleObjects (2, events, FALSE, timeoutMs);

        // If both events are set, the wait reports the lower index, so a finished operation wins
        // over a cancel. CancelIoEx only asks for the end, hence the blocking call that follows.
        if (waited != WAIT_OBJECT_0)
            CancelIoEx (pipe, &overlapped);

        // Once cancelled, the operation must have ended before its buffer and OVERLAPPED go.
        return GetOverlappedResult (pipe, &overlapped, &transferred, TRUE) && waited == WAIT_OBJECT_0;
    }
}

struct PrivatePipeConnection::Native
{
    Native (PrivatePipeConnection& o, juce::uint32 magic)  : owner (o), frames (magic)
    {
        // Manual-reset, so a set event stays set for every later wait until createPipe() resets
        // it.
        cancelEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
        connectedEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
        goneEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    }

    ~Native()
    {
        CloseHandle (cancelEvent);
        CloseHandle (connectedEvent);
        CloseHandle (goneEvent);
    }

    void run();

    PrivatePipeConnection& owner;
    LinkFrameReader frames;
    // pipe is null while none is open. run() uses it without writeLock, as it is set before the
    // thread starts.
    HANDLE pipe = nullptr, cancelEvent = nullptr, connectedEvent = nullptr, goneEvent = nullptr;
    int timeoutMs = 8000;
    std::thread reader;
    std::mutex writeLock;
    // connected stays true after the client leaves, until disconnect(); ended is what marks that
    // run() stopped reading.
    std::atomic<bool> connected { false }, ended { false };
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

    // The framework's worker opens "\\.\pipe\" + the name made legal as a file name.
    const auto fullName = "\\\\.\\pipe\\" + juce::File::createLegalFileName (pipeName);
    const auto fail = [&] (const juce::String& reason) { return juce::Result::fail ("could not create the pipe " + fullName + ": " + reason); };

    const auto descriptorText = securityDescriptorForCurrentUser();
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    if (descriptorText.isEmpty()
         || ! ConvertStringSecurityDescriptorToSecurityDescriptorW (NativePath::fromText (descriptorText).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return fail ("its access list could not be made (error " + juce::String ((int) GetLastError()) + ")");

    SECURITY_ATTRIBUTES attributes { sizeof (SECURITY_ATTRIBUTES), descriptor, FALSE };

    // FILE_FLAG_FIRST_PIPE_INSTANCE makes this fail if the name already exists, so the process
    // cannot end up sharing another's pipe. The single instance allows no second client.
    const auto handle = CreateNamedPipeW (NativePath::fromText (fullName).c_str(),
                                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                          1, 65536, 65536, 0, &attributes);
    // Taken before LocalFree(), which could overwrite it.
    const auto error = GetLastError();
    LocalFree (descriptor);

    if (handle == INVALID_HANDLE_VALUE)
        return fail ("error " + juce::String ((int) error));

    n.pipe = handle;
    // The disconnect() above left cancelEvent set; the new thread would take that as its own
    // cancel, so the events are reset before it starts.
    ResetEvent (n.cancelEvent);
    ResetEvent (n.connectedEvent);
    ResetEvent (n.goneEvent);
    n.connected = false;
    n.ended = false;

    try
    {
        n.reader = std::thread ([&n] { n.run(); });
    }
    catch (const std::system_error& e)
    {
        disconnect();
        return fail ("no thread could be started to read it: " + juce::String (e.what()));
    }

    return juce::Result::ok();
}

bool PrivatePipeConnection::sendMessage (const juce::MemoryBlock& message, int timeoutMs)
{
    auto& n = *native;

    if (n.ended)
        return false;

    // One deadline covers both the wait for a client and the write. With a pipe time-out of 8000,
    // asking for 20000 or -1 gives 8000, and 500 stays 500.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) (timeoutMs >= 0 ? juce::jmin (timeoutMs, n.timeoutMs) : n.timeoutMs);
    // The unsigned difference survives the counter's wrap: a deadline of 5 seen at 4294967290
    // leaves 11 ms.
    const auto remaining = [deadline] { return (DWORD) juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounter())); };
    const HANDLE events[] = { n.connectedEvent, n.cancelEvent, n.goneEvent };

    // connectedEvent comes first, so once a client has joined, a set goneEvent no longer stops a
    // send.
    if (WaitForMultipleObjects (3, events, FALSE, remaining()) != WAIT_OBJECT_0)
        return false;

    // Each frame is the magic, the payload size, then the payload: 100 bytes of message make 108
    // on the pipe.
    juce::MemoryOutputStream framed (message.getSize() + 8);
    framed.writeInt ((int) n.frames.getMagic());
    framed.writeInt ((int) message.getSize());
    framed.write (message.getData(), message.getSize());

    // Held for the whole write, so frames do not mix and disconnect() cannot close the handle
    // under it. The handle is checked again because disconnect() may have run during the wait.
    const std::lock_guard<std::mutex> lock (n.writeLock);

    if (n.pipe == nullptr)
        return false;

    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile (n.pipe, framed.getData(), (DWORD) framed.getDataSize(), &written, &overlapped) != FALSE;

    // A pending write can still be cancelled or time out; one that finished at once only needs its
    // count fetched.
    if (! ok && GetLastError() == ERROR_IO_PENDING)
        ok = finishOverlapped (n.pipe, overlapped, n.cancelEvent, remaining(), written);
    else if (ok)
        GetOverlappedResult (n.pipe, &overlapped, &written, TRUE);

    CloseHandle (overlapped.hEvent);
    return ok && written == (DWORD) framed.getDataSize();
}

bool PrivatePipeConnection::isConnected() const
{
    return native->connected && ! native->ended;
}

void PrivatePipeConnection::setMaximumMessageSize (size_t bytes)
{
    native->frames.setMaximumMessageSize (bytes);
}

// Unlike disconnect(), this leaves cancelEvent alone, so run() goes on to read what is still in
// the pipe.
bool PrivatePipeConnection::finishReading()
{
    // A send that waits for the other end to join gives up. Once joined, the pipe breaks when
    // the worker's end closes, and the reading thread reports the end after the last message:
    // the job object takes everything the worker started with it.
    SetEvent (native->goneEvent);
    return isConnected();
}

void PrivatePipeConnection::disconnect()
{
    auto& n = *native;
    // Set before the join and the lock, as it is what wakes a waiting reader or a pending write.
    SetEvent (n.cancelEvent);

    // An owner's callback runs on the reading thread, which cannot join itself.
    if (n.reader.joinable() && n.reader.get_id() != std::this_thread::get_id())
        n.reader.join();

    const std::lock_guard<std::mutex> lock (n.writeLock);

    if (n.pipe != nullptr)
    {
        CloseHandle (n.pipe);
        n.pipe = nullptr;
    }

    n.connected = false;
}

void PrivatePipeConnection::Native::run()
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD transferred = 0;

    // An overlapped connect normally returns FALSE, and the error tells the cases apart:
    // ERROR_PIPE_CONNECTED means the client came in before this call, ERROR_IO_PENDING that it is
    // still awaited, without a time limit.
    bool joined = ConnectNamedPipe (pipe, &overlapped) != FALSE;

    if (! joined)
    {
        const auto error = GetLastError();
        joined = error == ERROR_PIPE_CONNECTED
                  || (error == ERROR_IO_PENDING && finishOverlapped (pipe, overlapped, cancelEvent, INFINITE, transferred));
    }

    if (! joined)
    {
        // No client ever joined, so the owner is told nothing.
        CloseHandle (overlapped.hEvent);
        return;
    }

    connected = true;
    SetEvent (connectedEvent);

    const auto deliver = [this] (const juce::MemoryBlock& message) { owner.messageReceived (message); };
    char buffer[65536];
    bool refused = false;

    // A read on a byte pipe completes with whatever has arrived, up to the buffer's size.
    for (;;)
    {
        ResetEvent (overlapped.hEvent);
        DWORD got = 0;
        bool ok = ReadFile (pipe, buffer, sizeof (buffer), &got, &overlapped) != FALSE;

        if (ok)
            ok = GetOverlappedResult (pipe, &overlapped, &got, TRUE) != FALSE;
        else
            ok = GetLastError() == ERROR_IO_PENDING && finishOverlapped (pipe, overlapped, cancelEvent, INFINITE, got);

        // A broken pipe, a cancel and an empty read all end the loop here.
        if (! ok || got == 0)
            break;

        // Messages reach the owner from inside this call, on this thread. A refusal ends reading
        // for good.
        if (! frames.feed (buffer, got, deliver))
        {
            refused = true;
            break;
        }
    }

    CloseHandle (overlapped.hEvent);
    // Set before the callbacks, so that inside them isConnected() is already false and
    // sendMessage() gives up at once.
    ended = true;

    // Closed from this side: nothing is reported.
    if (WaitForSingleObject (cancelEvent, 0) == WAIT_OBJECT_0)
        return;

    if (refused)
        owner.messageRefused (frames.getRefusal());
    else
        owner.connectionEnded();
}

} // namespace telvor::detail
