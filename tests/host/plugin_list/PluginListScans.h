#pragma once

#include "TestSupport.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

/*  What the tests of the plug-in list's scanner share: a list as a host sets it up, and a scan
    of a folder as the framework's PluginListComponent runs one. On the test's thread.
*/

/** The fields that a description carries across the link, one line per plug-in, sorted. */
juce::StringArray listed (const juce::Array<juce::PluginDescription>& types);

/** The real scanner, counting the files that the list hands it. */
struct CountingScanner  : telvor::OutOfProcessPluginScanner
{
    CountingScanner (const Options& scannerOptions, std::atomic<int>& count)  : OutOfProcessPluginScanner (scannerOptions), calls (count) {}

    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& file) override
    {
        ++calls;
        return OutOfProcessPluginScanner::findPluginTypesFor (format, result, file);
    }

    std::atomic<int>& calls;
};

/** Scans a folder as PluginListComponent does: a PluginDirectoryScanner whose files are taken
    by the jobs of a thread pool, and the scan ends as soon as one job runs out of files, when
    the pool is torn down (asking the other jobs to stop; the list waits up to 60 s for them).
    With stopWhen, the scan is abandoned as soon as it returns true instead, as the list's
    Cancel did up to JUCE 8.0.8. False if the jobs did not stop within waitForJobsMs.
*/
bool scanFolder (juce::KnownPluginList& list, const juce::File& folder, int numThreads,
                 std::function<bool()> stopWhen = {}, int waitForJobsMs = 5000);

/** A list with the real scanner installed and told about the list, as a host sets it up,
    with what the scanner says of each file as it happens.
*/
struct ListWithScanner
{
    explicit ListWithScanner (telvor::OutOfProcessPluginScanner::Options options);
    ~ListWithScanner();

    int numTold (const juce::String& file) const;
    juce::StringArray namesListedFor (const juce::String& file) const;

    struct Changes  : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override    { ++count; }
        int count = 0;
    };

    juce::KnownPluginList list;
    telvor::OutOfProcessPluginScanner* scanner = nullptr;
    Changes changes;
    mutable std::mutex lock;
    std::vector<telvor::ScanResult> told;
};

/** The list scanner's options for a test: the scanner the build made, its logs in the folder
    given, and each module in a fresh scanner, so that a time-out is final at once.
*/
telvor::OutOfProcessPluginScanner::Options listScannerOptions (const juce::File& logs);
