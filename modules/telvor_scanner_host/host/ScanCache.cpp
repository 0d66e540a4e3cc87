#include "ScanCache.h"

#include "ScanReport.h"

namespace
{
    constexpr int cacheFormat = 1;

    // A module is usually a bundle folder; its size and time are those of the newest or
    // largest file in it, so a rebuilt module inside an unchanged folder still counts as changed.
    std::pair<juce::int64, juce::int64> sizeAndTime (const juce::File& file)
    {
        if (! file.isDirectory())
            return { file.getSize(), file.getLastModificationTime().toMilliseconds() };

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
    : cacheFile (file),
      journalFile (file == juce::File() ? juce::File() : file.getSiblingFile (file.getFileName() + ".journal")),
      version (scannerVersion)
{
}

ScanCache::~ScanCache() = default;

namespace
{
    juce::var entryToJson (const juce::String& key, const ScanResult& result)
    {
        auto* item = new juce::DynamicObject();
        item->setProperty ("key", key);
        item->setProperty ("result", result.toJson());
        return item;
    }
}

juce::String ScanCache::fingerprintOf (const juce::String& file)
{
    const juce::File f (file);

    if (! f.exists())
        return {};

    const auto [size, time] = sizeAndTime (f);
    return juce::String (size) + "|" + juce::String (time);
}

juce::String ScanCache::keyFor (const juce::String& file) const
{
    return keyFromFingerprint (fingerprintOf (file));
}

juce::String ScanCache::keyFromFingerprint (const juce::String& fingerprint) const
{
    return fingerprint.isEmpty() ? juce::String() : fingerprint + "|" + version;
}

juce::Result ScanCache::load()
{
    entries.clear();
    unsaved = false;

    journal.reset();

    if (cacheFile == juce::File())
        return juce::Result::ok();

    if (! cacheFile.existsAsFile())
        return replayJournal();

    juce::var json;
    const auto parsed = juce::JSON::parse (cacheFile.loadFileAsString(), json);
    const auto* list = json["entries"].getArray();

    if (parsed.failed() || (int) json["format"] != cacheFormat || list == nullptr)
    {
        // Whatever the file holds may matter to someone, so it is moved out of the way and not
        // overwritten by the next save.
        auto setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable");

        for (int n = 2; setAside.exists(); ++n)
            setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable." + juce::String (n));

        const auto why = parsed.failed() ? "it is not valid JSON" : "it is not a cache of this format";

        const auto movedAside = cacheFile.moveFileTo (setAside);
        replayJournal();

        if (! movedAside)
            return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                        + ") nor moved aside; it will be replaced");

        return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                    + "); it was kept as " + setAside.getFullPathName() + " and the scan starts afresh");
    }

    for (const auto& item : *list)
    {
        Entry entry { item["key"].toString(), ScanResult::fromJson (item["result"]) };

        if (entry.result.file.isNotEmpty())
            entries[entry.result.file] = entry;
    }

    return replayJournal();
}

juce::Result ScanCache::replayJournal()
{
    if (! journalFile.existsAsFile())
        return juce::Result::ok();

    // A tool killed in the middle of an append leaves a last line cut short; every whole line
    // is a result that was stored.
    juce::StringArray lines;
    journalFile.readLines (lines);
    int replayed = 0;

    for (const auto& line : lines)
    {
        juce::var item;

        if (line.isEmpty() || juce::JSON::parse (line, item).failed() || ! item.isObject())
            continue;

        Entry entry { item["key"].toString(), ScanResult::fromJson (item["result"]) };

        if (entry.result.file.isNotEmpty())
        {
            entries[entry.result.file] = entry;
            ++replayed;
        }
    }

    // Folded in now, so the journal never grows past one run; one that held nothing whole
    // is dropped.
    if (replayed == 0)
    {
        journalFile.deleteFile();
        return juce::Result::ok();
    }

    return compact();
}

const ScanResult* ScanCache::find (const juce::String& file) const
{
    const auto it = entries.find (file);

    if (it == entries.end() || it->second.key.isEmpty() || it->second.key != keyFor (file))
        return nullptr;

    return &it->second.result;
}

bool ScanCache::needsScan (const juce::String& file, bool retryFailed) const
{
    const auto* cached = find (file);
    return cached == nullptr || (retryFailed && ! cached->succeeded());
}

juce::Result ScanCache::store (const ScanResult& result)
{
    // A result that carries the module's fingerprint from its scan is keyed on that: it is
    // what the scan saw, and it saves walking the bundle again here.
    const auto key = result.fingerprint.isNotEmpty() ? keyFromFingerprint (result.fingerprint) : keyFor (result.file);
    entries[result.file] = { key, result };
    unsaved = true;

    if (cacheFile == juce::File())
        return juce::Result::ok();

    if (journal == nullptr)
        if (const auto opened = openJournal(); opened.failed())
            return opened;

    // One line per result, handed to the system in one write: a tool killed at any moment
    // leaves whole lines (and at worst one cut short, which load() passes over). The line is
    // not forced to the disk: that guards against a failing machine, not a failing tool, and
    // would cost more than the scan.
    const auto line = (juce::JSON::toString (entryToJson (key, result), true) + "\n").toStdString();

    if (! journal->write (line.data(), line.size()) || journal->getStatus().failed())
    {
        const auto reason = journal->getStatus().getErrorMessage();
        journal.reset();
        return juce::Result::fail ("could not write " + journalFile.getFullPathName() + ": " + reason);
    }

    return juce::Result::ok();
}

juce::Result ScanCache::createFolder() const
{
    const auto folder = cacheFile.getParentDirectory();

    if (! folder.isDirectory())
        if (const auto made = folder.createDirectory(); made.failed())
            return juce::Result::fail ("could not create the cache's folder " + folder.getFullPathName() + ": " + made.getErrorMessage());

    return juce::Result::ok();
}

juce::Result ScanCache::openJournal()
{
    if (const auto made = createFolder(); made.failed())
        return made;

    if (journalFile.isDirectory())
        return juce::Result::fail ("could not write " + journalFile.getFullPathName() + ": it is a folder");

    // Unbuffered, so that every line goes out in the one write that store() makes.
    auto stream = std::make_unique<juce::FileOutputStream> (journalFile, 0);

    if (! stream->openedOk())
        return juce::Result::fail ("could not write " + journalFile.getFullPathName() + ": " + stream->getStatus().getErrorMessage());

    // A line cut short by a failed write must not swallow the next one.
    if (stream->getPosition() > 0)
    {
        juce::FileInputStream in (journalFile);

        if (in.openedOk() && in.setPosition (in.getTotalLength() - 1) && in.readByte() != '\n')
            stream->writeByte ('\n');
    }

    journal = std::move (stream);
    return juce::Result::ok();
}

juce::Result ScanCache::compact()
{
    // A scan that stored nothing leaves the file as it was, which costs a rescan nothing.
    if (cacheFile == juce::File() || (! unsaved && cacheFile.existsAsFile() && ! journalFile.exists()))
        return juce::Result::ok();

    if (const auto saved = save(); saved.failed())
        return saved;

    unsaved = false;

    // Only once the whole cache is safely in its file does the journal go; a tool killed in
    // between replays results that the file already holds, which is harmless.
    journal.reset();
    journalFile.deleteFile();
    return juce::Result::ok();
}

juce::Result ScanCache::save() const
{
    juce::Array<juce::var> list;

    for (const auto& [file, entry] : entries)
        list.add (entryToJson (entry.key, entry.result));

    auto* root = new juce::DynamicObject();
    root->setProperty ("format", cacheFormat);
    root->setProperty ("entries", list);

    if (const auto made = createFolder(); made.failed())
        return made;

    return ScanReport::writeAtomically (cacheFile, juce::JSON::toString (juce::var (root), true));
}
