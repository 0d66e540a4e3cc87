// Loads arbitrary bytes as a cache file and its journal, as ScanJob loads a cache that another
// program may have damaged, and looks up what it holds. The first two bytes say where the
// cache file ends and the journal begins.

#include <telvor_scanner_host/telvor_scanner_host.h>

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("telvor-cache-fuzz-" + juce::String (juce::Random::getSystemRandom().nextInt64()));

    if (size < 2)
        return 0;

    folder.createDirectory();
    const auto split = juce::jmin (size - 2, (size_t) (data[0] | (data[1] << 8)));
    const auto cacheFile = folder.getChildFile ("cache.json");
    cacheFile.replaceWithData (data + 2, split);
    cacheFile.getSiblingFile ("cache.json.journal").replaceWithData (data + 2 + split, size - 2 - split);

    {
        ScanCache cache (cacheFile, "v");
        cache.load();

        for (const auto* file : { "/f.vst3", "/g.vst3", "" })
            cache.needsScan (file, true);
    }

    for (const auto& left : folder.findChildFiles (juce::File::findFiles, false))
        left.deleteFile();

    return 0;
}
