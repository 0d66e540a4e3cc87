/*
 * Writes and reads the messages of the scanner link as a type string followed by bare fields.
 * Fields carry no names or lengths, so each reader must take them in exactly the order its builder
 * wrote them. A receiver calls readType() first, which leaves the stream at the first field, and
 * then the reader for that type. QUIT and DONE have no fields, so they need no reader.
 */
#include "ScannerMessages.h"

#include "Utf8Text.h"

namespace telvor
{

namespace
{
    // Written as they are, up to the first zero byte, with no conversion on the way.
    void writeRawString (juce::OutputStream& stream, const char* bytes)
    {
        // The added one sends the terminating zero, which is how a reader finds the end of the
        // field: "QUIT" goes out as 5 bytes.
        stream.write (bytes, std::strlen (bytes) + 1);
    }

    // OutputStream::writeString writes as many bytes as the text would take re-encoded. For
    // a field that arrived as invalid UTF-8 that count differs from the bytes the string
    // holds, which cut the field short or ran it into the next one. The string's own bytes
    // are written instead, so every field keeps its terminating zero.
    void writeField (juce::OutputStream& stream, const juce::String& text)
    {
        writeRawString (stream, text.toRawUTF8());
    }

    template <typename WriteFields>
    juce::MemoryBlock buildMessage (const char* type, WriteFields&& writeFields)
    {
        juce::MemoryBlock block;

        {
            // The stream only hands the block its final size when it goes away.
            juce::MemoryOutputStream stream (block, false);
            writeRawString (stream, type);
            writeFields (stream);
        }

        return block;
    }
}

bool ScannerMessages::isLinkPing (const juce::MemoryBlock& message)
{
    // The size must match exactly, so a longer message that merely begins with the ping's 8 bytes
    // is not taken for a ping.
    return message.getSize() == (size_t) linkControlMessageSize && message.matches (linkPingMessage, (size_t) linkControlMessageSize);
}

juce::MemoryBlock ScannerMessages::createQuit()
{
    return buildMessage (quitType, [] (juce::OutputStream&) {});
}

juce::MemoryBlock ScannerMessages::createScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    return buildMessage (scanType, [&] (juce::OutputStream& stream)
    {
        writeField (stream, formatName);
        writeField (stream, fileOrIdentifier);
    });
}

namespace
{
    constexpr auto featureSeparator = "\n";
}

juce::MemoryBlock ScannerMessages::createPlugin (const juce::PluginDescription& description, const PluginExtras& extras)
{
    return buildMessage (pluginType, [&] (juce::OutputStream& stream)
    {
        writeField (stream, description.name);
        writeField (stream, description.pluginFormatName);
        writeField (stream, description.manufacturerName);
        writeField (stream, description.version);
        writeField (stream, description.fileOrIdentifier);
        stream.writeInt (description.uniqueId);
        stream.writeBool (description.isInstrument);
        writeField (stream, description.category);

        // All three extras are written or none. If only the id is set, the other two still go out
        // as single zero bytes, so their places hold; if all are empty, the message ends after the
        // category, which readPlugin() relies on.
        if (! extras.isEmpty())
        {
            writeField (stream, extras.pluginId);
            writeField (stream, extras.formatVersion);
            // The features share one field, so a feature that itself held a line break would come
            // back as two.
            writeField (stream, extras.features.joinIntoString (featureSeparator));
        }
    });
}

juce::MemoryBlock ScannerMessages::createError (const juce::String& fileOrIdentifier, const std::string& messageBytes)
{
    return buildMessage (errorType, [&] (juce::OutputStream& stream)
    {
        writeField (stream, fileOrIdentifier);
        // The text goes out as a C string, so a zero byte inside it ends the field there.
        writeRawString (stream, messageBytes.c_str());
    });
}

juce::MemoryBlock ScannerMessages::createDone()
{
    return buildMessage (doneType, [] (juce::OutputStream&) {});
}

juce::String ScannerMessages::readType (juce::InputStream& message)
{
    return Utf8Text::readString (message);
}

ScannerMessages::ScanRequest ScannerMessages::readScanRequest (juce::InputStream& message)
{
    ScanRequest request;
    request.formatName = Utf8Text::readString (message);
    request.fileOrIdentifier = Utf8Text::readString (message);
    return request;
}

juce::PluginDescription ScannerMessages::readPlugin (juce::InputStream& message, PluginExtras* extras)
{
    juce::PluginDescription description;
    description.name             = Utf8Text::readString (message);
    description.pluginFormatName = Utf8Text::readString (message);
    description.manufacturerName = Utf8Text::readString (message);
    description.version          = Utf8Text::readString (message);
    description.fileOrIdentifier = Utf8Text::readString (message);
    // The number and the flag have fixed sizes, 4 bytes and 1, and sit between strings; reading
    // either out of turn would shift every field after it.
    description.uniqueId         = message.readInt();
    description.isInstrument     = message.readBool();
    description.category         = Utf8Text::readString (message);

    if (extras != nullptr)
    {
        *extras = {};

        // Bytes left after the category are the only sign that a reply has extras; there is no
        // flag or count for them.
        if (! message.isExhausted())
        {
            extras->pluginId = Utf8Text::readString (message);
            extras->formatVersion = Utf8Text::readString (message);
            // Either break character separates features, so "a\r\nb" first gives an empty entry
            // between the two, which the next line removes.
            extras->features.addTokens (Utf8Text::readString (message), "\r\n", {});
            extras->features.removeEmptyStrings();
        }
    }

    return description;
}

ScannerMessages::Error ScannerMessages::readError (juce::InputStream& message)
{
    Error error;
    error.fileOrIdentifier = Utf8Text::readString (message);
    error.text = Utf8Text::readString (message);
    return error;
}

} // namespace telvor
