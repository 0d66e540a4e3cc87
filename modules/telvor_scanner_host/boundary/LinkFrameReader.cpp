/*
 * Rebuilds messages from a stream that may be cut at any byte. feed() switches between filling the
 * header and filling the message, and the progress of both lasts from one call to the next. The
 * message buffer is sized only after the header has passed its checks, and the first refusal ends
 * the loop for good.
 */
#include "LinkFrameReader.h"

namespace telvor::detail
{

LinkFrameReader::LinkFrameReader (juce::uint32 magicHeader)  : magic (magicHeader) {}

bool LinkFrameReader::feed (const void* data, size_t size, const std::function<void (const juce::MemoryBlock&)>& onMessage)
{
    auto* bytes = static_cast<const unsigned char*> (data);

    while (refusal.isEmpty() && size > 0)
    {
        if (! inMessage)
        {
            // With 3 header bytes held and 10 given, 5 complete the header and 5 are left for the
            // message.
            const auto taken = juce::jmin (size, sizeof (header) - headerBytes);
            memcpy (header + headerBytes, bytes, taken);
            headerBytes += taken;
            bytes += taken;
            size -= taken;

            if (headerBytes < sizeof (header))
                break;

            headerBytes = 0;
            const auto gotMagic = juce::ByteOrder::littleEndianInt (header);
            const auto length = (size_t) juce::ByteOrder::littleEndianInt (header + 4);

            if (gotMagic != magic)
            {
                refusal = "a message header with a wrong magic number (0x" + juce::String::toHexString ((juce::int64) gotMagic) + ")";
                break;
            }

            // The maximum starts at zero, so any message with content is refused until
            // setMaximumMessageSize() has been called.
            if (length > maximumSize)
            {
                refusal = "a message of " + juce::String ((juce::int64) length) + " bytes, over the limit of "
                           + juce::String ((juce::int64) maximumSize.load()) + " bytes";
                break;
            }

            if (length == 0)
                continue;

            message.setSize (length);
            messageBytes = 0;
            inMessage = true;
        }

        const auto taken = juce::jmin (size, message.getSize() - messageBytes);
        memcpy (static_cast<char*> (message.getData()) + messageBytes, bytes, taken);
        messageBytes += taken;
        bytes += taken;
        size -= taken;

        if (messageBytes == message.getSize())
        {
            inMessage = false;
            // The next message overwrites this buffer, so the callback must copy what it keeps.
            onMessage (message);
        }
    }

    return refusal.isEmpty();
}

} // namespace telvor::detail
