#pragma once

#include "host/ScanResult.h"

#include <map>

/** Remembers the result for each scanned file, keyed on its path, size, modification time and
    the scanner's version, so that a rescan only scans what changed.

    The cache file is rewritten atomically (a temporary file renamed over it) after every
    update, so a tool that is killed loses at most the file it was scanning. Use it from one
    thread at a time.
*/
class ScanCache
{
public:
    /** A cache kept in the given file (which need not exist yet); an invalid File keeps it in
        memory only. scannerVersion is part of every key.
    */
    ScanCache (const juce::File& file, const juce::String& scannerVersion);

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

    /** Stores a result and writes the cache file (making its folder if need be). The result
        stays stored in memory even when the file cannot be written; the returned result then
        says which file and why.
    */
    juce::Result store (const ScanResult& result);

    /** The number of entries. */
    size_t size() const noexcept    { return entries.size(); }

private:
    struct Entry
    {
        juce::String key;
        ScanResult result;
    };

    juce::String keyFor (const juce::String& file) const;
    juce::Result save() const;

    const juce::File cacheFile;
    const juce::String version;
    std::map<juce::String, Entry> entries;
};
