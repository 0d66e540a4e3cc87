#pragma once

#include "../types/ScanResult.h"

#include <map>

namespace telvor::detail
{

/** Remembers the result for each scanned file, keyed on its path, its fingerprint
    (ModuleFingerprint) and the scanner's version, so that a rescan only scans what changed.

    Each stored result is appended to a journal beside the cache file (FILE.journal), so that
    storing costs the same however large the cache has grown, and a tool that is killed loses
    at most the file it was scanning. compact() folds the journal into the cache file, which is
    only ever replaced whole (a temporary file renamed over it); load() folds in whatever
    journal an earlier run left. It does not keep other processes away from the files: hold a
    FileLock while it is used, as ScanJob does.

    The files are read as damaged input (BoundedJson): a cache file of more than 32 MiB (about
    40,000 modules; it loads in about a second and a half), or one that the bounds of
    BoundedJson refuse, is set aside; a journal line that they refuse, or that is longer than
    16 MiB, is passed over, and the lines of a journal are bounded together, as one file is. So
    a file of any shape up to that size loads or is set aside within a second or two. Results
    of the host's own failures (notScanned) and skipped modules are never stored.

    Use it from one thread at a time.
*/
class ScanCache
{
public:
    /** A cache kept in the given file (which need not exist yet); an invalid File keeps it in
        memory only. scannerVersion is part of every key.
    */
    ScanCache (const juce::File& file, const juce::String& scannerVersion);

    /** Closes the journal; what it holds is folded in by the next load() or compact(). */
    ~ScanCache();

    /** Loads the cache file. A missing file is an empty cache. A file that is not a cache of
        ours (corrupt, or of another format) is set aside under a new name beside it, never
        overwritten, and the cache starts empty; the result then says so, naming both files.
    */
    juce::Result load();

    /** The cached result for a file, if the file is unchanged since it was stored. */
    const ScanResult* find (const juce::String& file) const;

    /** True when the file must be scanned: it is new or changed, or failed before and
        retryFailed is set.
    */
    bool needsScan (const juce::String& file, bool retryFailed) const;

    /** Stores a result and appends it to the journal (making the cache's folder if need be).
        The result stays stored in memory even when it cannot be written; the returned result
        then says which file and why. A notScanned result is not stored.
    */
    juce::Result store (const ScanResult& result);

    /** Writes the whole cache to its file and empties the journal; does nothing when the file
        already holds everything.
    */
    juce::Result compact();

    /** The number of entries. */
    size_t size() const noexcept    { return entries.size(); }

    static constexpr size_t maxFileBytes = 32 * 1024 * 1024;
    static constexpr size_t maxJournalLineBytes = 16 * 1024 * 1024;

private:
    struct Entry
    {
        juce::String key;
        ScanResult result;
    };

    juce::String keyFor (const juce::String& file) const;
    juce::String keyFromFingerprint (const juce::String& fingerprint) const;
    juce::Result save() const;
    juce::Result createFolder() const;
    juce::Result replayJournal();
    juce::Result openJournal();
    bool addEntry (const juce::var& item);

    const juce::File cacheFile, journalFile;
    std::unique_ptr<juce::FileOutputStream> journal;
    const juce::String version;
    std::map<juce::String, Entry> entries;
    bool unsaved = false;
};

} // namespace telvor::detail
