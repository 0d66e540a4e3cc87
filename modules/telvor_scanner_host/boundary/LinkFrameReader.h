#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace telvor::detail
{

/** Splits the bytes that arrive on a link into messages, framed as the framework frames them:
    a 32-bit magic number, a 32-bit length (both little-endian) and that many bytes.

    What arrives comes from a process that runs plug-in code, so a header is checked before
    anything is set aside for its message: a wrong magic number, or a length over the maximum,
    is refused at once, and so is everything after it. Messages of length zero are passed
    over, as the framework does.

    feed() is called by one reading thread; setMaximumMessageSize() may be called from any.
*/
class LinkFrameReader
{
public:
    explicit LinkFrameReader (juce::uint32 magicHeader);

    /** The magic number that starts every header. */
    juce::uint32 getMagic() const noexcept                  { return magic; }

    /** The longest message accepted from now on. Any thread. */
    void setMaximumMessageSize (size_t bytes) noexcept      { maximumSize = bytes; }

    /** Takes the next bytes from the pipe and hands each whole message to onMessage, in order.
        Returns false once a header has been refused (getRefusal() says why); everything fed
        after that is ignored.
    */
    bool feed (const void* data, size_t size, const std::function<void (const juce::MemoryBlock&)>& onMessage);

    /** Why the stream was refused, in words; empty while it has not been. */
    const juce::String& getRefusal() const noexcept         { return refusal; }

private:
    const juce::uint32 magic;
    std::atomic<size_t> maximumSize { 0 };
    unsigned char header[8] {};
    size_t headerBytes = 0;
    juce::MemoryBlock message;
    size_t messageBytes = 0;
    bool inMessage = false;
    juce::String refusal;

    JUCE_DECLARE_NON_COPYABLE (LinkFrameReader)
};

} // namespace telvor::detail
