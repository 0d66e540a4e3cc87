/*
 * Speaks the framework's pipe framing by hand, so a caller can send either proper frames or any
 * bytes it likes. Nothing works until open has succeeded; after that readFrame pulls its bytes
 * through readExactly, and writeFrame builds a frame and passes it to writeRaw. Writers share a
 * lock but readers do not, so two threads reading at once would take pieces of each other's
 * frames.
 */
#include "HostileLink.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#if ! defined (_WIN32)
 #include <fcntl.h>
 #include <unistd.h>
#endif

namespace
{
    constexpr juce::uint32 magic = telvor::ScannerMessages::linkMagicHeader;
}

bool HostileLink::open (const std::string& pipeName)
{
    name = pipeName;

   #if defined (_WIN32)
    const auto path = L"\\\\.\\pipe\\" + std::wstring (juce::File::createLegalFileName (juce::String::fromUTF8 (name.c_str())).toWideCharPointer());
    pipe = CreateFileW (path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return pipe != INVALID_HANDLE_VALUE;
   #else
    // As the framework's worker: it reads NAME_out and writes NAME_in.
    readFd = ::open ((name + "_out").c_str(), O_RDWR);
    // Opening a FIFO write-only waits until some process has it open for reading.
    writeFd = ::open ((name + "_in").c_str(), O_WRONLY);
    return readFd >= 0 && writeFd >= 0;
   #endif
}

bool HostileLink::readExactly (void* data, size_t size)
{
    auto* bytes = static_cast<char*> (data);

    while (size > 0)
    {
       #if defined (_WIN32)
        OVERLAPPED overlapped {};
        overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        // The handle is overlapped, so a pending read is normal; GetOverlappedResult then waits
        // for it, which makes the call blocking.
        const auto ok = ReadFile (pipe, bytes, (DWORD) size, &got, &overlapped) || GetLastError() == ERROR_IO_PENDING;
        const auto done = ok && GetOverlappedResult (pipe, &overlapped, &got, TRUE);
        CloseHandle (overlapped.hEvent);

        if (! done || got == 0)
            return false;
       #else
        const auto got = ::read (readFd, bytes, size);

        if (got <= 0)
            return false;
       #endif

        // A pipe may deliver less than asked: 8 bytes can come as 3 and then 5.
        bytes += got;
        size -= (size_t) got;
    }

    return true;
}

bool HostileLink::readFrame (juce::MemoryBlock& message)
{
    juce::uint32 header[2];

    if (! readExactly (header, sizeof (header)) || header[0] != magic)
        return false;

    // A length of 0 succeeds with an empty message, as readExactly then reads nothing.
    message.setSize (header[1]);
    return readExactly (message.getData(), message.getSize());
}

bool HostileLink::writeRaw (const void* data, size_t size)
{
    // Held across all partial writes, so frames from two threads cannot interleave.
    const std::lock_guard<std::mutex> l (writeLock);

   #if defined (_WIN32)
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    const auto ok = WriteFile (pipe, data, (DWORD) size, &written, &overlapped) || GetLastError() == ERROR_IO_PENDING;
    const auto done = ok && GetOverlappedResult (pipe, &overlapped, &written, TRUE);
    CloseHandle (overlapped.hEvent);
    return done && written == size;
   #else
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = ::write (writeFd, bytes, size);

        if (written <= 0)
            return false;

        bytes += written;
        size -= (size_t) written;
    }

    return true;
   #endif
}

bool HostileLink::writeFrame (const juce::MemoryBlock& message)
{
    // Header and payload go out in one writeRaw call, under one lock: 5 payload bytes make 4 + 4 +
    // 5 = 13.
    juce::MemoryOutputStream framed;
    framed.writeInt ((int) magic);
    framed.writeInt ((int) message.getSize());
    framed << message;
    return writeRaw (framed.getData(), framed.getDataSize());
}
