// Loads arbitrary bytes as a cache file and its journal, as ScanJob loads a cache that another
// program may have damaged, and looks up what it holds. The first two bytes say where the
// cache file ends and the journal begins.
//
// A lookup finds a result only for a module that exists and whose key (its fingerprint and
// the scanner's version) matches, which no fuzzer could guess: so the input may name a real
// module, and its key, by placeholders that are put in before the bytes are written: @FILE@
// for the module's path and @KEY@ for the key that the cache keeps for it.

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/boundary/SafeFiles.h>
#include <telvor_scanner_host/files/ScanCache.h>

using namespace telvor;
using namespace telvor::detail;

// libFuzzer finds this entry point by name; declared before it is defined, as every function
// that other code calls is.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace
{
    constexpr auto version = "v";

    struct Folder
    {
        Folder()
        {
            folder.createDirectory();
            module.replaceWithText ("a module");

            // The key the cache gives a result it stores for the module, as it writes it.
            ScanResult result;
            result.file = module.getFullPathName();
            result.status = ScanResult::Status::ok;
            ScanCache cache (folder.getChildFile ("key.json"), version);
            cache.store (result);
            cache.compact();
            key = juce::JSON::parse (folder.getChildFile ("key.json"))["entries"][0]["key"].toString().toStdString();
            folder.getChildFile ("key.json").deleteFile();
        }

        const juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                      .getChildFile ("telvor-cache-fuzz-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
        const juce::File module = folder.getChildFile ("f.vst3");
        std::string key;
    };

    std::string withPlaceholders (const uint8_t* data, size_t size, const Folder& f)
    {
        std::string text (reinterpret_cast<const char*> (data), size);
        const std::pair<std::string, std::string> placeholders[] = { { "@FILE@", f.module.getFullPathName().toStdString() }, { "@KEY@", f.key } };

        for (const auto& [placeholder, value] : placeholders)
            for (auto at = text.find (placeholder); at != std::string::npos; at = text.find (placeholder, at + value.size()))
                text.replace (at, placeholder.size(), value);

        return text;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const Folder f;

    if (size < 2)
        return 0;

    const auto split = juce::jmin (size - 2, (size_t) (data[0] | (data[1] << 8)));
    const auto cacheText = withPlaceholders (data + 2, split, f);
    const auto journalText = withPlaceholders (data + 2 + split, size - 2 - split, f);
    const auto cacheFile = f.folder.getChildFile ("cache.json");
    cacheFile.replaceWithData (cacheText.data(), cacheText.size());
    cacheFile.getSiblingFile ("cache.json.journal").replaceWithData (journalText.data(), journalText.size());

    {
        ScanCache cache (cacheFile, version);
        cache.load();

        for (const auto& file : { f.module.getFullPathName(), juce::String ("/g.vst3"), juce::String() })
        {
            if (const auto* found = cache.find (file))
                juce::ignoreUnused (found->succeeded(), found->plugins.size());

            cache.needsScan (file, true);
        }
    }

    for (const auto& name : SafeFiles::listFolder (f.folder, 100))
        if (name != f.module.getFileName())
            f.folder.getChildFile (name).deleteFile();

    return 0;
}
