/*
 * Serves one end of a named pipe that carries framed messages both ways. createPipe() makes the
 * pipe and starts a reading thread, which waits for the other end to join, then cuts the byte
 * stream into messages and hands them to the callbacks until the link ends. sendMessage() works on
 * its caller's thread, first waiting for that joining, and writes under writeLock. Reads and
 * writes are overlapped so that disconnect() can break them off through cancelEvent; it then joins
 * the reader before closing the pipe.
 */
#include "PrivatePipeConnection_windows.h"

#include <windows.h>
#include <sddl.h>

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
        // Called without a buffer only to learn the size; the call is expected to fail.
        GetTokenInformation (token, TokenUser, nullptr, 0, &size);
        juce::HeapBlock<char> buffer (size);
        juce::String result;

        if (GetTokenInformation (token, TokenUser, buffer.get(), size, &size))
        {
            LPWSTR sid = nullptr;

            if (ConvertSidToStringSidW (reinterpret_cast<TOKEN_USER*> (buffer.get())->User.Sid, &sid))
            {
                // The P keeps inherited entries out. The entry denying network logons stands
                // before the one that allows the user, because entries are tested in order and the
                // first match decides.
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
        // If both events are set, the lower index wins, so an operation that completed counts as
        // done even when a cancel came at the same time.
        const HANDLE events[] = { overlapped.hEvent, cancel };
        const auto waited = WaitForMultipleObjects (2, events, FALSE, timeoutMs);

        if (waited != WAIT_OBJECT_0)
            CancelIoEx (pipe, &overlapped);

        // Once cancelled, the operation must have ended before its buffer and OVERLAPPED go.
        return GetOverlappedResult (pipe, &overlapped, &transferred, TRUE) && waited == WAIT_OBJECT_0;
    }
}

PrivatePipeConnection::PrivatePipeConnection (bool callbacksOnMessageThread, juce::uint32 magic)
    : magicHeader (magic)
{
    // Callbacks always come on the reading thread.
    jassertquiet (! callbacksOnMessageThread);
    // Both events are manual-reset: one cancel must wake the reader and a sender alike, and a
    // connection once made must let every later send through.
    cancelEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    connectedEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
}

PrivatePipeConnection::~PrivatePipeConnection()
{
    // The reader waits on these events, so it has to be joined before they are closed.
    disconnect (-1, juce::InterprocessConnection::Notify::no);
    CloseHandle ((HANDLE) cancelEvent);
    CloseHandle ((HANDLE) connectedEvent);
}

bool PrivatePipeConnection::createPipe (const juce::String& pipeName, int timeout, bool)
{
    disconnect (-1, juce::InterprocessConnection::Notify::no);
    timeoutMs = timeout > 0 ? timeout : 8000;

    const auto descriptorText = securityDescriptorForCurrentUser();
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    if (descriptorText.isEmpty()
         || ! ConvertStringSecurityDescriptorToSecurityDescriptorW (descriptorText.toWideCharPointer(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;

    SECURITY_ATTRIBUTES attributes { sizeof (SECURITY_ATTRIBUTES), descriptor, FALSE };

    // The framework's worker opens "\\.\pipe\" + the name made legal as a file name.
    const auto fullName = "\\\\.\\pipe\\" + juce::File::createLegalFileName (pipeName);
    // Creation fails if a pipe of this name already exists, so the link cannot end up as a further
    // instance of another process's pipe.
    const auto handle = CreateNamedPipeW (fullName.toWideCharPointer(),
                                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                          1, 65536, 65536, 0, &attributes);
    LocalFree (descriptor);

    if (handle == INVALID_HANDLE_VALUE)
        return false;

    pipe = handle;
    // The disconnect() above left cancelEvent set; unless it is cleared before the reader starts,
    // the wait for the other end would be cancelled at once.
    ResetEvent ((HANDLE) cancelEvent);
    ResetEvent ((HANDLE) connectedEvent);
    connected = false;
    lost = false;
    notifyLoss = true;
    reader = std::thread ([this] { run(); });
    return true;
}

bool PrivatePipeConnection::sendMessage (const juce::MemoryBlock& message)
{
    if (lost)
        return false;

    const HANDLE events[] = { (HANDLE) connectedEvent, (HANDLE) cancelEvent };

    if (WaitForMultipleObjects (2, events, FALSE, (DWORD) timeoutMs) != WAIT_OBJECT_0)
        return false;

    // A frame is the magic number and the length, four little-endian bytes each, then the message:
    // 20 bytes of message make a frame of 28.
    juce::MemoryOutputStream framed (message.getSize() + 8);
    framed.writeInt ((int) magicHeader);
    framed.writeInt ((int) message.getSize());
    framed.write (message.getData(), message.getSize());

    // Held for the whole write, so that frames sent from several threads do not mix and
    // disconnect() cannot close the pipe midway.
    const std::lock_guard<std::mutex> lock (writeLock);

    if (pipe == nullptr)
        return false;

    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile ((HANDLE) pipe, framed.getData(), (DWORD) framed.getDataSize(), &written, &overlapped) != FALSE;

    if (! ok && GetLastError() == ERROR_IO_PENDING)
        ok = finishOverlapped ((HANDLE) pipe, overlapped, (HANDLE) cancelEvent, (DWORD) timeoutMs, written);
    else if (ok)
        GetOverlappedResult ((HANDLE) pipe, &overlapped, &written, TRUE);

    CloseHandle (overlapped.hEvent);
    return ok && written == (DWORD) framed.getDataSize();
}

bool PrivatePipeConnection::isConnected() const
{
    return connected && ! lost;
}

void PrivatePipeConnection::disconnect (int, juce::InterprocessConnection::Notify notify)
{
    if (notify == juce::InterprocessConnection::Notify::no)
        notifyLoss = false;

    // Set before the join and before writeLock is taken: the reader may be in a wait without time
    // limit, and a sender may hold the lock while its write is pending.
    SetEvent ((HANDLE) cancelEvent);

    // A callback may call this on the reading thread, which cannot join itself.
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id())
        reader.join();

    const std::lock_guard<std::mutex> lock (writeLock);

    if (pipe != nullptr)
    {
        CloseHandle ((HANDLE) pipe);
        pipe = nullptr;
    }

    connected = false;
}

// A byte-mode pipe may return less than was asked for, so this loops until the size is reached.
// 150000 bytes take at least three reads: 65536, 65536 and 18928.
bool PrivatePipeConnection::readExactly (void* destination, size_t size)
{
    auto* bytes = static_cast<char*> (destination);
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    bool ok = true;

    while (size > 0 && ok)
    {
        ResetEvent (overlapped.hEvent);
        DWORD n = 0;
        const auto chunk = (DWORD) juce::jmin (size, (size_t) 65536);

        if (ReadFile ((HANDLE) pipe, bytes, chunk, &n, &overlapped))
            ok = GetOverlappedResult ((HANDLE) pipe, &overlapped, &n, TRUE) != FALSE;
        else
            ok = GetLastError() == ERROR_IO_PENDING
                  && finishOverlapped ((HANDLE) pipe, overlapped, (HANDLE) cancelEvent, INFINITE, n);

        // A read of no bytes counts as failure; otherwise the loop could spin without progress.
        ok = ok && n > 0;
        bytes += n;
        size -= n;
    }

    CloseHandle (overlapped.hEvent);
    return ok;
}

void PrivatePipeConnection::run()
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD ignored = 0;

    bool joined = ConnectNamedPipe ((HANDLE) pipe, &overlapped) != FALSE;

    if (! joined)
    {
        const auto error = GetLastError();
        // The other end may join between the pipe's creation and this call, which Windows reports
        // as an error although the link is up.
        joined = error == ERROR_PIPE_CONNECTED
                  || (error == ERROR_IO_PENDING && finishOverlapped ((HANDLE) pipe, overlapped, (HANDLE) cancelEvent, INFINITE, ignored));
    }

    CloseHandle (overlapped.hEvent);

    // Without a connection neither connectionMade() nor connectionLost() is called.
    if (! joined)
        return;

    connected = true;
    SetEvent ((HANDLE) connectedEvent);
    connectionMade();

    // The other end runs third-party code, so what it sends is not trusted: a length beyond
    // any message of ours, or a block that cannot be had, ends the link rather than this
    // process.
    constexpr juce::uint32 largestMessage = 64 * 1024 * 1024;

    try
    {
        for (;;)
        {
            juce::uint32 header[2];

            // After a wrong magic number there is no telling where the next frame begins, so the
            // link ends.
            if (! readExactly (header, sizeof (header)) || juce::ByteOrder::swapIfBigEndian (header[0]) != magicHeader)
                break;

            const auto size = juce::ByteOrder::swapIfBigEndian (header[1]);

            if (size == 0)
                continue;

            if (size > largestMessage)
                break;

            juce::MemoryBlock message (size);

            if (! readExactly (message.getData(), size))
                break;

            messageReceived (message);
        }
    }
    catch (const std::bad_alloc&)
    {
    }

    // Set before the callback, so that inside connectionLost() isConnected() is already false and
    // sendMessage() fails at once.
    lost = true;

    // A set cancelEvent means that disconnect() ended the link, which is not reported as a loss.
    if (notifyLoss && WaitForSingleObject ((HANDLE) cancelEvent, 0) != WAIT_OBJECT_0)
        connectionLost();
}
