// Feeds arbitrary bytes to the host's reading of what a scanner sends: the stream is split into
// the link's frames, each message is checked against the requests sent and decoded
// (ScannerReplyChecker), and what passes is made into report text as the session makes it.
// The first byte says how many requests for /f.vst3 await their answers (0 to 3).

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/boundary/LinkFrameReader.h>
#include <telvor_scanner_host/boundary/ScannerReplyChecker.h>

using namespace telvor;
using namespace telvor::detail;

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    ScannerReplyChecker checker;

    for (int i = data[0] % 4; --i >= 0;)
        checker.requestSent (ScannerMessages::createScanRequest ("VST3", "/f.vst3"));

    LinkFrameReader frames (ScannerMessages::linkMagicHeader);
    frames.setMaximumMessageSize (checker.maximumMessageSize());

    frames.feed (data + 1, size - 1, [&checker] (const juce::MemoryBlock& message)
    {
        ScannerReply reply;

        if (checker.check (message, reply).isNotEmpty())
            return;

        // What passes is used as the session uses it.
        if (reply.type == ScannerMessages::pluginType)
            ScanReport::asXmlText (reply.plugin.name + reply.plugin.manufacturerName + reply.plugin.category);
        else if (reply.type == ScannerMessages::errorType)
            ScanReport::asXmlText (reply.error.text);
    });

    return 0;
}
