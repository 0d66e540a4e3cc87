// Feeds arbitrary bytes to the scanner's handling of one incoming message: the dispatcher the
// link thread runs, and for a scan request the scan the message thread would run, with no
// link behind them (replies go nowhere).

#include "link/PluginScannerWorker.h"
#include <telvor_scanner_wire/telvor_scanner_wire.h>

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static PluginScannerWorker worker;

    // The framework never delivers a message of zero length.
    if (size == 0)
        return 0;

    const juce::MemoryBlock message (data, size);
    worker.handleMessageFromCoordinator (message);

    juce::MemoryInputStream stream (message, false);

    if (telvor::ScannerMessages::readType (stream) == telvor::ScannerMessages::scanType)
    {
        const auto request = telvor::ScannerMessages::readScanRequest (stream);
        worker.scanOnePlugin (request.formatName, request.fileOrIdentifier);
    }

    return 0;
}
