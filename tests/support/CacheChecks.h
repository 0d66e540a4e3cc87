#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** One question to a cache: must this file be scanned again (with --retry-failed or not), for
    the scanner version given?
*/
struct NeedsScan
{
    const char* what;
    juce::String file;
    bool retryFailed;
    juce::String version;
    bool expected;
};

/** Loads the cache file for each version asked about, and expects each answer. */
void expectNeedsScan (const juce::File& cacheFile, const std::vector<NeedsScan>& cases);

/** The results stored so far in the journal beside a cache file (FILE.journal). */
int journalEntries (const juce::File& cacheFile);
