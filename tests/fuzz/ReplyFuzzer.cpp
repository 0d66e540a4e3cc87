// Feeds arbitrary bytes to the host's reading of what a scanner sends: the stream is split into
// the link's frames, each message is checked against the requests sent (ScannerReplyChecker),
// and the fields of what passes are read as the session reads them and made into report text.
// The first byte says how many requests for /f.vst3 await their answers (0 to 3).

#include <telvor_scanner_host/telvor_scanner_host.h>

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    ScannerReplyChecker replies;

    for (int i = data[0] % 4; --i >= 0;)
        replies.requestSent (ScannerMessages::createScanRequest ("VST3", "/f.vst3"));

    LinkFrameReader frames (ChildProcessLink::magicHeader);
    frames.setMaximumMessageSize (replies.maximumMessageSize());

    frames.feed (data + 1, size - 1, [&replies] (const juce::MemoryBlock& message)
    {
        if (replies.check (message).isNotEmpty())
            return;

        juce::MemoryInputStream in (message, false);
        const auto type = ScannerMessages::readType (in);

        if (type == ScannerMessages::pluginType)
        {
            const auto plugin = ScannerMessages::readPlugin (in);
            ScanReport::asXmlText (plugin.name + plugin.manufacturerName + plugin.category);
        }
        else if (type == ScannerMessages::errorType)
        {
            ScanReport::asXmlText (ScannerMessages::readError (in).text);
        }
    });

    return 0;
}
