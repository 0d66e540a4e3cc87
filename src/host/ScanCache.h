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

    /** Loads the cache file; false (and an empty cache) when it is missing or unreadable. */
    bool load();

    /** The cached result for a file, if the file is unchanged since it was stored. */
    const ScanResult* find (const juce::String& file) const;

    /** True when the file must be scanned: it is new or changed, or failed before and
        retryFailed is set.
    */
    bool needsScan (const juce::String& file, bool retryFailed) const;

    /** Stores a result and writes the cache file. */
    bool store (const ScanResult& result);

    /** The number of entries. */
    size_t size() const noexcept    { return entries.size(); }

private:
    struct Entry
    {
        juce::String key;
        ScanResult result;
    };

    juce::String keyFor (const juce::String& file) const;
    bool save() const;

    const juce::File cacheFile;
    const juce::String version;
    std::map<juce::String, Entry> entries;
};
