#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>

namespace telvor
{

/** The layouts of the messages that the scanner and its coordinator exchange over the link.

    Every message is a sequence of fields: zero-terminated UTF-8 strings, 32-bit little-endian
    integers and one-byte booleans. The first field is always a string naming the type.

    The scanner builds its replies here and the coordinator builds its requests and reads the
    replies here, so the two sides cannot drift apart. Everything is stateless and may be used
    on any thread.
*/
struct ScannerMessages
{
    /** The identifier in the scanner's command-line argument "--telvor-plugin-scanner:" + pipe
        name, which names the link's pipe.
    */
    static constexpr const char* linkIdentifier = "telvor-plugin-scanner";

    /** The scanner's log file in its temporary folder is named logFilePrefix + a random
        number + logFileExtension; the coordinator reads the one a dead scanner leaves.
    */
    static constexpr const char* logFilePrefix = "telvor_scanner_";
    static constexpr const char* logFileExtension = ".log";

    /** The framing of the framework's child-process link, which both ends speak: every message
        is the magic number and its length (32-bit little-endian each), then its bytes; the
        link's own control messages are 8 bytes each.
    */
    static constexpr juce::uint32 linkMagicHeader = 0x712baf04;
    static constexpr int linkControlMessageSize = 8;
    static constexpr const char* linkStartMessage = "__ipc_st";
    static constexpr const char* linkStopMessage  = "__ipc_k_";
    static constexpr const char* linkPingMessage  = "__ipc_p_";

    /** True for the link's keep-alive ping, which either end sends every second. */
    static bool isLinkPing (const juce::MemoryBlock& message);

    static constexpr const char* quitType   = "QUIT";
    static constexpr const char* scanType   = "SCNO";
    static constexpr const char* pluginType = "PLUG";
    static constexpr const char* errorType  = "ERR";
    static constexpr const char* doneType   = "DONE";

    /** The ERR text for a file in which the format found no plug-in type. */
    static constexpr const char* noPluginsText = "No plugins found in file";

    //==============================================================================
    /** Builds a QUIT request. */
    static juce::MemoryBlock createQuit();

    /** Builds an SCNO request: scan one file with the named format. */
    static juce::MemoryBlock createScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier);

    /** What a plug-in of a format with more to say than a juce::PluginDescription holds
        (CLAP) says besides: its id, whole; the version of the format it was built for; its
        features. Empty for VST3.
    */
    struct PluginExtras
    {
        juce::String pluginId, formatVersion;
        juce::StringArray features;

        bool isEmpty() const noexcept    { return pluginId.isEmpty() && formatVersion.isEmpty() && features.isEmpty(); }
    };

    /** Builds a PLUG reply from the eight description fields that the link carries, followed,
        when there are extras, by three more: the id, the format's version and the features,
        one per line. A reader that knows only the eight reads a PLUG with extras as well.
    */
    static juce::MemoryBlock createPlugin (const juce::PluginDescription& description, const PluginExtras& extras = {});

    /** Builds an ERR reply. The text is taken as raw bytes, so an exception's what() text
        travels exactly as the exception produced it.
    */
    static juce::MemoryBlock createError (const juce::String& fileOrIdentifier, const std::string& messageBytes);

    /** Builds a DONE reply. */
    static juce::MemoryBlock createDone();

    //==============================================================================
    /** Reads the type field. A message without a zero byte is read to its end. Every string
        field is read as valid text: malformed UTF-8 bytes become U+FFFD.
    */
    static juce::String readType (juce::InputStream& message);

    /** The two fields of an SCNO request. Missing fields read as empty strings. */
    struct ScanRequest
    {
        juce::String formatName, fileOrIdentifier;
    };

    /** Reads an SCNO request's fields; the stream must be positioned after the type. */
    static ScanRequest readScanRequest (juce::InputStream& message);

    /** Reads a PLUG reply's fields; the stream must be positioned after the type. The extras,
        if asked for, are empty when the reply has none; a feature is never empty and holds no
        line break.
    */
    static juce::PluginDescription readPlugin (juce::InputStream& message, PluginExtras* extras = nullptr);

    /** The two fields of an ERR reply. */
    struct Error
    {
        juce::String fileOrIdentifier, text;
    };

    /** Reads an ERR reply's fields; the stream must be positioned after the type. */
    static Error readError (juce::InputStream& message);
};

} // namespace telvor
