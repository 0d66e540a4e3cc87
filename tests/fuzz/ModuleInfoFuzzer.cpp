// Feeds arbitrary bytes to the host's reading of a bundle's moduleinfo.json, which comes from the
// plug-in and is read without starting a scanner.

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/files/ModuleInfo.h>

using namespace telvor;
using namespace telvor::detail;

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::Array<juce::PluginDescription> described;

    if (ModuleInfo::describeFromText ("/f.vst3", data, size, described).wasOk())
        for (const auto& d : described)
            ScanReport::asXmlText (d.name + d.category + d.manufacturerName);

    return 0;
}
