/*
 * Keeps scan results in a map by file path, each with a key made from the file's state on disk and
 * the scanner's version. A lookup computes the key afresh and accepts the stored result only if
 * the two match, so stale entries need no separate clearing. Storing a result rewrites the whole
 * JSON file, and loading replaces the whole map, so load first and store afterwards.
 */
#include "host/ScanCache.h"

#include "host/ScanReport.h"

namespace
{
    // Written into the file and compared on loading; a file with another number is set aside, not
    // converted.
    constexpr int cacheFormat = 1;

    // A module is usually a bundle folder; its size and time are those of the newest or
    // largest file in it, so a rebuilt module inside an unchanged folder still counts as changed.
    std::pair<juce::int64, juce::int64> sizeAndTime (const juce::File& file)
    {
        if (! file.isDirectory())
            return { file.getSize(), file.getLastModificationTime().toMilliseconds() };

        // For a folder the sizes are added up and the latest time wins, counting everything below
        // it at any depth. Files of 1000 and 500 bytes contribute 1500, so removing one changes
        // the key even if no time does. An empty folder keeps its own time.
        juce::int64 size = 0, time = file.getLastModificationTime().toMilliseconds();

        for (const auto& entry : juce::RangedDirectoryIterator (file, true, "*", juce::File::findFilesAndDirectories))
        {
            size += entry.getFileSize();
            time = juce::jmax (time, entry.getModificationTime().toMilliseconds());
        }

        return { size, time };
    }
}

ScanCache::ScanCache (const juce::File& file, const juce::String& scannerVersion)
    : cacheFile (file), version (scannerVersion)
{
}

juce::String ScanCache::keyFor (const juce::String& file) const
{
    const juce::File f (file);

    // A missing file gives an empty key, which find() never accepts as a match.
    if (! f.exists())
        return {};

    const auto [size, time] = sizeAndTime (f);
    return juce::String (size) + "|" + juce::String (time) + "|" + version;
}

juce::Result ScanCache::load()
{
    // Cleared before anything can fail, so each early return leaves an empty cache and not the old
    // entries.
    entries.clear();

    if (cacheFile == juce::File() || ! cacheFile.existsAsFile())
        return juce::Result::ok();

    juce::var json;
    const auto parsed = juce::JSON::parse (cacheFile.loadFileAsString(), json);
    const auto* list = json["entries"].getArray();

    if (parsed.failed() || (int) json["format"] != cacheFormat || list == nullptr)
    {
        // Whatever the file holds may matter to someone, so it is moved out of the way and not
        // overwritten by the next save.
        auto setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable");

        // Looks for a free name, so earlier files set aside are kept too: first .unreadable, then
        // .unreadable.2, .unreadable.3 and so on.
        for (int n = 2; setAside.exists(); ++n)
            setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable." + juce::String (n));

        const auto why = parsed.failed() ? "it is not valid JSON" : "it is not a cache of this format";

        if (! cacheFile.moveFileTo (setAside))
            return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                        + ") nor moved aside; it will be replaced");

        return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                    + "); it was kept as " + setAside.getFullPathName() + " and the scan starts afresh");
    }

    for (const auto& item : *list)
    {
        Entry entry { item["key"].toString(), ScanResult::fromJson (item["result"]) };

        // Items without a file path are dropped, as there is nothing to look them up by; of two
        // items for the same path, the later one wins.
        if (entry.result.file.isNotEmpty())
            entries[entry.result.file] = entry;
    }

    return juce::Result::ok();
}

const ScanResult* ScanCache::find (const juce::String& file) const
{
    const auto it = entries.find (file);

    if (it == entries.end() || it->second.key.isEmpty() || it->second.key != keyFor (file))
        return nullptr;

    // Points into the map, so a later store() for the same file changes what it points to, and
    // load() makes it invalid.
    return &it->second.result;
}

bool ScanCache::needsScan (const juce::String& file, bool retryFailed) const
{
    const auto* cached = find (file);
    // A failed result for an unchanged file counts as known unless retryFailed is set, so a module
    // that fails is not scanned again on each run.
    return cached == nullptr || (retryFailed && ! cached->succeeded());
}

juce::Result ScanCache::store (const ScanResult& result)
{
    // Replaces an earlier entry for the same path, so the map holds one result for each file.
    entries[result.file] = { keyFor (result.file), result };
    return save();
}

juce::Result ScanCache::save() const
{
    if (cacheFile == juce::File())
        return juce::Result::ok();

    juce::Array<juce::var> list;

    for (const auto& [file, entry] : entries)
    {
        auto* item = new juce::DynamicObject();
        item->setProperty ("key", entry.key);
        item->setProperty ("result", entry.result.toJson());
        list.add (item);
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("format", cacheFormat);
    root->setProperty ("entries", list);

    const auto folder = cacheFile.getParentDirectory();

    if (! folder.isDirectory())
        if (const auto made = folder.createDirectory(); made.failed())
            return juce::Result::fail ("could not create the cache's folder " + folder.getFullPathName() + ": " + made.getErrorMessage());

    return ScanReport::writeAtomically (cacheFile, juce::JSON::toString (juce::var (root), true));
}
