/*
 * Helpers for tests of the scan cache: one loads the cache afresh for each case and compares its
 * answer, the other counts the journal's lines that are not empty.
 */
#include "CacheChecks.h"

#include <telvor_scanner_host/files/ScanCache.h>

#include <gtest/gtest.h>

using telvor::detail::ScanCache;

void expectNeedsScan (const juce::File& cacheFile, const std::vector<NeedsScan>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScanCache cache (cacheFile, c.version);
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.needsScan (c.file, c.retryFailed), c.expected);
    }
}

int journalEntries (const juce::File& cacheFile)
{
    // A journal that does not exist leaves this empty and counts as 0.
    juce::StringArray lines;
    cacheFile.getSiblingFile (cacheFile.getFileName() + ".journal").readLines (lines);
    lines.removeEmptyStrings();
    return lines.size();
}
