/*
 * Checks bytes against the UTF-8 rules and builds strings from well-formed sequences. One walk
 * serves both conversions: it copies a good sequence whole and hands a bad byte to a callable that
 * appends the substitute. The validity test walks the same way but stops at the first bad byte,
 * and reading from a stream gathers the bytes before converting them.
 */
#include "Utf8Text.h"

namespace telvor
{

namespace
{
    // The length of the well-formed sequence that starts at data[0], or 0 if it is malformed
    // (overlong forms, surrogates and code points above U+10FFFF included).
    size_t validSequenceLength (const unsigned char* data, size_t available)
    {
        const auto lead = data[0];

        if (lead < 0x80)
            return 1;

        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;

        // The lead byte fixes the length and, for four leads, a narrower range for the second
        // byte. So E0 80 80 fails as overlong because 80 is below A0, and ED A0 80, a surrogate,
        // fails because A0 is above 9F.
        if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
        else if (lead == 0xe0)                  { length = 3; low = 0xa0; }
        else if (lead >= 0xe1 && lead <= 0xec)  length = 3;
        else if (lead == 0xed)                  { length = 3; high = 0x9f; }
        else if (lead >= 0xee && lead <= 0xef)  length = 3;
        else if (lead == 0xf0)                  { length = 4; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3)  length = 4;
        else if (lead == 0xf4)                  { length = 4; high = 0x8f; }
        else                                    return 0;

        // The length is tested first, so a sequence cut off by the end of the data is refused
        // before its second byte is read.
        if (available < length || data[1] < low || data[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if (data[i] < 0x80 || data[i] > 0xbf)
                return 0;

        return length;
    }
}

namespace
{
    template <typename ReplaceByte>
    juce::String validText (const char* data, size_t size, ReplaceByte&& replace)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (data);
        std::string valid;
        valid.reserve (size);

        for (size_t i = 0; i < size;)
        {
            if (const auto length = validSequenceLength (bytes + i, size - i); length > 0 && bytes[i] != 0)
            {
                valid.append (data + i, length);
                i += length;
            }
            else
            {
                // A zero byte would end the juce::String early; it is replaced like a bad byte.
                replace (valid, bytes[i]);
                // Only one byte is skipped, so a good character after a broken sequence survives:
                // E2 82 41 gives two substitutes and then the letter A.
                ++i;
            }
        }

        return juce::String::fromUTF8 (valid.data(), (int) valid.size());
    }
}

juce::String Utf8Text::fromBytes (const char* data, size_t size)
{
    return validText (data, size, [] (std::string& text, unsigned char) { text.append ("\xef\xbf\xbd"); });
}

juce::String Utf8Text::fromBytesEscaped (const char* data, size_t size)
{
    return validText (data, size, [] (std::string& text, unsigned char byte)
    {
        constexpr char digits[] = "0123456789ABCDEF";
        text += "\\x";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    });
}

bool Utf8Text::isValid (const char* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (data);

    for (size_t i = 0; i < size;)
    {
        const auto length = validSequenceLength (bytes + i, size - i);

        if (length == 0 || bytes[i] == 0)
            return false;

        i += length;
    }

    return true;
}

juce::String Utf8Text::readString (juce::InputStream& stream)
{
    juce::MemoryOutputStream bytes;

    // The terminating zero is consumed but not stored, which leaves the stream at the byte after
    // it.
    for (char c; stream.read (&c, 1) == 1 && c != 0;)
        bytes.writeByte (c);

    return fromBytes (static_cast<const char*> (bytes.getData()), bytes.getDataSize());
}

} // namespace telvor
