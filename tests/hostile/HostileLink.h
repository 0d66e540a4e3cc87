#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <string>

#if defined (_WIN32)
 #include <windows.h>
#endif

/** The stand-in scanner's end of the link: reads and writes frames as the framework's worker
    does, and raw bytes for the attacks. Reads on the main thread; writes from any thread, one
    at a time.
*/
class HostileLink
{
public:
    /** Joins the pipe of this name, as named on the command line. */
    bool open (const std::string& name);

    /** The pipe's name, as given to open(). */
    const std::string& getName() const noexcept     { return name; }

    /** Reads one frame; false when the link has ended or its header is not the link's. */
    bool readFrame (juce::MemoryBlock& message);

    /** Writes bytes as they are, unframed. */
    bool writeRaw (const void* data, size_t size);

    /** Writes one message, framed. */
    bool writeFrame (const juce::MemoryBlock& message);

private:
    bool readExactly (void* data, size_t size);

    std::string name;
    std::mutex writeLock;
   #if defined (_WIN32)
    HANDLE pipe = INVALID_HANDLE_VALUE;
   #else
    int readFd = -1, writeFd = -1;
   #endif
};
