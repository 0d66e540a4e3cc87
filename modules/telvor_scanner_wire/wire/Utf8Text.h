#pragma once

#include <juce_core/juce_core.h>

namespace telvor
{

/** Turns bytes from outside (message fields, a scanner's output, a log file) into text that is
    safe to handle.

    juce::String keeps invalid UTF-8 byte for byte, and several of its operations then write
    past the end of their buffers, because they size a copy by re-encoding the characters. So
    nothing from outside becomes a juce::String without passing through here: well-formed
    sequences are kept, and each byte of a malformed one becomes U+FFFD. Stateless; any thread.
*/
struct Utf8Text
{
    /** Valid text from any bytes. */
    static juce::String fromBytes (const char* data, size_t size);

    /** Valid text from any bytes, for people to read: each byte of a malformed sequence (and a
        zero byte) is written as an escape, \x80, instead of U+FFFD, so that names that differ
        only there still look different.
    */
    static juce::String fromBytesEscaped (const char* data, size_t size);

    /** True if the bytes are well-formed UTF-8 without a zero byte, so that fromBytes() would
        keep them as they are.
    */
    static bool isValid (const char* data, size_t size);

    /** Reads a zero-terminated string (or up to the end of the stream) as valid text. */
    static juce::String readString (juce::InputStream& stream);

};

} // namespace telvor
