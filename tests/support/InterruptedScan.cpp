/*
 * Stages a scan that stops at its third module, so that a test can interrupt it at a known point.
 * The constructor lays out the modules, arguments() gives the command line to run on them,
 * waitUntilStuck() watches the journal and the scanner's log, and expectInterrupted() checks what
 * the ended run left. They share the plug-in folder and the cache file.
 */
#include "InterruptedScan.h"
#include "CacheChecks.h"
#include "ScannerTest.h"
#include "TestFiles.h"

#include <telvor_scanner_host/files/ScanCache.h>

#include <gtest/gtest.h>

using telvor::detail::ScanCache;

InterruptedScan::InterruptedScan (const juce::File& work)
    : plugins (work.getChildFile ("plugins")), cacheFile (work.getChildFile ("cache.json"))
{
    plugins.createDirectory();
    growModule (copyBundle (fixtureBundle ("FixtureThree"), plugins, "a-Three"), 2 << 20);
    growModule (copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "b-Empty"), 1 << 20);
    copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "c-Blocks");
}

juce::StringArray InterruptedScan::arguments() const
{
    return { "-j", "1", "-t", "0", "--cache", cacheFile.getFullPathName(), plugins.getFullPathName() };
}

bool InterruptedScan::waitUntilStuck() const
{
    // The first two are stored, and the scanner has taken the request for the third, as its
    // log says: an interrupt before that would find the tool between modules.
    const auto blocking = moduleToScan (plugins.getChildFile ("c-Blocks.vst3")).getFullPathName();

    // Gives up after 400 waits of 50 ms, about 20 seconds.
    for (int i = 0; i < 400 && journalEntries (cacheFile) < 2; ++i)
        juce::Thread::sleep (50);

    // Exactly 2: a third entry would mean that the last module had not held up the scan. The log
    // is waited for only if the count is right.
    return journalEntries (cacheFile) == 2
            && waitForLoggedLine (cacheFile.getSiblingFile ("scanner-logs"), "[Scanner] Scanning single plugin: " + blocking + " (format: VST3)", 20000);
}

void InterruptedScan::expectInterrupted (int exitCode, const juce::String& output) const
{
    EXPECT_EQ (exitCode, 130);
    EXPECT_TRUE (output.contains ("Interrupted: 1 modules were not scanned.")) << output;

    ScanCache cache (cacheFile, "any");
    EXPECT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), 2u);

    // Loaded, the cache's file holds them whole.
    juce::StringArray cached;
    const auto stored = juce::JSON::parse (cacheFile);

    // Without an array of entries the list stays empty and the comparison below fails.
    if (const auto* entries = stored["entries"].getArray())
        for (const auto& entry : *entries)
            cached.add (entry["result"]["file"].toString());

    // Sorted so that the order of entries in the file does not matter; the names' a- and b- give
    // the order expected.
    cached.sort (false);
    EXPECT_EQ (cached, juce::StringArray (moduleToScan (plugins.getChildFile ("a-Three.vst3")).getFullPathName(),
                                          moduleToScan (plugins.getChildFile ("b-Empty.vst3")).getFullPathName()));
}
