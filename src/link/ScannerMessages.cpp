/*
 * Builds the link's messages and reads them back. Each message is a zero-terminated type string
 * followed by its fields in a fixed order, with no field names or counts, so a create function and
 * its read function must change together. A receiver calls readType() first and then passes the
 * same stream, now standing at the first field, to the reader for that type.
 */
#include "link/ScannerMessages.h"

namespace
{
    // Writes the type, then lets the callback add the fields. With no fields the message is just
    // the type and its zero byte.
    template <typename WriteFields>
    juce::MemoryBlock buildMessage (const char* type, WriteFields&& writeFields)
    {
        juce::MemoryBlock block;

        {
            // The stream only hands the block its final size when it goes away.
            juce::MemoryOutputStream stream (block, false);
            stream.writeString (type);
            writeFields (stream);
        }

        return block;
    }

    // Written as they are, up to the first zero byte, with no conversion on the way.
    void writeRawString (juce::OutputStream& stream, const char* bytes)
    {
        // The added one takes the zero byte along, which is where readString() stops: "abc" takes
        // four bytes, an empty text one. The pointer must not be null.
        stream.write (bytes, std::strlen (bytes) + 1);
    }
}

juce::MemoryBlock ScannerMessages::createQuit()
{
    return buildMessage (quitType, [] (juce::OutputStream&) {});
}

juce::MemoryBlock ScannerMessages::createScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    // Format first, then file, as readScanRequest() expects. "VST3" takes five bytes, its zero
    // included.
    return buildMessage (scanType, [&] (juce::OutputStream& stream)
    {
        stream.writeString (formatName);
        stream.writeString (fileOrIdentifier);
    });
}

// Only these eight fields travel; the others keep their defaults in what readPlugin() returns. The
// integer and the bool have fixed sizes and no terminator, so a reader out of step would take
// their bytes for text.
juce::MemoryBlock ScannerMessages::createPlugin (const juce::PluginDescription& description)
{
    return buildMessage (pluginType, [&] (juce::OutputStream& stream)
    {
        stream.writeString (description.name);
        stream.writeString (description.pluginFormatName);
        stream.writeString (description.manufacturerName);
        stream.writeString (description.version);
        stream.writeString (description.fileOrIdentifier);
        stream.writeInt (description.uniqueId);
        stream.writeBool (description.isInstrument);
        stream.writeString (description.category);
    });
}

juce::MemoryBlock ScannerMessages::createError (const juce::String& fileOrIdentifier, const std::string& messageBytes)
{
    return buildMessage (errorType, [&] (juce::OutputStream& stream)
    {
        stream.writeString (fileOrIdentifier);
        writeRawString (stream, messageBytes.c_str());
    });
}

juce::MemoryBlock ScannerMessages::createDone()
{
    return buildMessage (doneType, [] (juce::OutputStream&) {});
}

// Moves the stream past the type. An empty message gives an empty string.
juce::String ScannerMessages::readType (juce::InputStream& message)
{
    return message.readString();
}

ScannerMessages::ScanRequest ScannerMessages::readScanRequest (juce::InputStream& message)
{
    ScanRequest request;
    request.formatName = message.readString();
    request.fileOrIdentifier = message.readString();
    return request;
}

juce::PluginDescription ScannerMessages::readPlugin (juce::InputStream& message)
{
    juce::PluginDescription description;
    description.name             = message.readString();
    description.pluginFormatName = message.readString();
    description.manufacturerName = message.readString();
    description.version          = message.readString();
    description.fileOrIdentifier = message.readString();
    description.uniqueId         = message.readInt();
    description.isInstrument     = message.readBool();
    description.category         = message.readString();
    return description;
}

// The text was written as raw bytes but is read as UTF-8, like any other string.
ScannerMessages::Error ScannerMessages::readError (juce::InputStream& message)
{
    Error error;
    error.fileOrIdentifier = message.readString();
    error.text = message.readString();
    return error;
}
