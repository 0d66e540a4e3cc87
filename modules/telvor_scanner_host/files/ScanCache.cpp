#include "ScanCache.h"

#include "../boundary/BoundedJson.h"
#include "ModuleFingerprint.h"
#include "../boundary/SafeFiles.h"

namespace telvor::detail
{

namespace
{
    constexpr int cacheFormat = 1;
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

juce::String ScanCache::keyFor (const juce::String& file) const
{
    return keyFromFingerprint (ModuleFingerprint::of (file));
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
    const auto parsed = BoundedJson::parseFile (cacheFile, maxFileBytes, json);
    const auto* list = json["entries"].getArray();

    if (parsed.failed() || ! json.isObject() || (int) json["format"] != cacheFormat || list == nullptr)
    {
        // Whatever the file holds may matter to someone, so it is moved out of the way and not
        // overwritten by the next save.
        auto setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable");

        for (int n = 2; setAside.exists() && n < 1000; ++n)
            setAside = cacheFile.getSiblingFile (cacheFile.getFileName() + ".unreadable." + juce::String (n));

        const auto why = parsed.failed() ? parsed.getErrorMessage() : juce::String ("it is not a cache of this format");

        const auto movedAside = cacheFile.moveFileTo (setAside);
        replayJournal();

        if (! movedAside)
            return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                        + ") nor moved aside; it will be replaced");

        return juce::Result::fail ("the cache " + cacheFile.getFullPathName() + " could not be read (" + why
                                    + "); it was kept as " + setAside.getFullPathName() + " and the scan starts afresh");
    }

    for (const auto& item : *list)
        addEntry (item);

    return replayJournal();
}

bool ScanCache::addEntry (const juce::var& item)
{
    if (! item.isObject())
        return false;

    Entry entry { item["key"].toString(), ScanResult::fromJson (item["result"]) };

    if (entry.result.file.isEmpty() || ! (entry.result.succeeded() || entry.result.failed()))
        return false;

    // Kept under the module it names: a description that names another file is not believed.
    entry.result.fileUnder (entry.result.file);

    entries[entry.result.file] = entry;
    return true;
}

juce::Result ScanCache::replayJournal()
{
    if (! journalFile.existsAsFile())
        return juce::Result::ok();

    // A tool killed in the middle of an append leaves a last line cut short; every whole line
    // is a result that was stored. Whatever else is in the file is passed over.
    const auto bytes = SafeFiles::readTail (journalFile, maxFileBytes, true);
    const auto* text = static_cast<const char*> (bytes.getData());
    int replayed = 0;

    // The lines are bounded together, as the lines of one file.
    BoundedJson::Budget budget;

    for (size_t start = 0; start < bytes.getSize();)
    {
        const auto* newline = static_cast<const char*> (memchr (text + start, '\n', bytes.getSize() - start));
        const auto end = newline != nullptr ? (size_t) (newline - text) : bytes.getSize();
        juce::var item;

        if (end - start <= maxJournalLineBytes && BoundedJson::parse (text + start, end - start, item, budget).wasOk() && addEntry (item))
            ++replayed;

        start = end + 1;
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
    // What the host could not scan, and what the user skipped, says nothing about the module.
    if (! (result.succeeded() || result.failed()))
        return juce::Result::ok();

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

    return SafeFiles::writeAtomically (cacheFile, juce::JSON::toString (juce::var (root), true));
}

} // namespace telvor::detail
