/*
 * Drives a plug-in list through a folder scan and gathers what came of it in a form tests can
 * compare. The jobs of scanFolder draw files from one shared directory scanner, which works
 * through the list and so through its custom scanner. ListWithScanner installs that scanner and
 * records each outcome it reports under a lock, while the descriptions themselves are read back
 * from the list.
 */
#include "PluginListScans.h"

using namespace telvor;

juce::StringArray listed (const juce::Array<juce::PluginDescription>& types)
{
    juce::StringArray lines;

    for (const auto& d : types)
        lines.add (d.fileOrIdentifier + " | " + d.name + " | " + d.pluginFormatName + " | " + d.manufacturerName + " | "
                   + d.version + " | " + d.category + " | " + juce::String (d.uniqueId) + " | " + (d.isInstrument ? "instrument" : "effect"));

    // Threads may finish files in varying order, so sorting lets two results be compared as whole
    // arrays.
    lines.sort (false);
    return lines;
}

bool scanFolder (juce::KnownPluginList& list, const juce::File& folder, int numThreads,
                 std::function<bool()> stopWhen, int waitForJobsMs)
{
    juce::VST3PluginFormat format;
    juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFullPathName()), true, juce::File());
    juce::ThreadPool pool (numThreads);
    juce::WaitableEvent oneRanOut;

    for (int i = 0; i < numThreads; ++i)
        pool.addJob ([&scanner, &oneRanOut]
        {
            juce::String name;

            // The stop request is tested only after a file returns, so a job told to stop first
            // finishes the file it holds.
            while (scanner.scanNextFile (true, name) && ! juce::ThreadPoolJob::getCurrentThreadPoolJob()->shouldExit())
            {}

            oneRanOut.signal();
        });

    if (stopWhen)
        EXPECT_TRUE (stopWhen());
    else
        oneRanOut.wait (-1);

    return pool.removeAllJobs (true, waitForJobsMs);
}

ListWithScanner::ListWithScanner (OutOfProcessPluginScanner::Options options)
{
    options.knownPluginList = &list;
    options.onOutcome = [this] (const ScanResult& r)
    {
        // Outcomes can arrive on a scanning thread while the test's thread counts them in numTold.
        const std::lock_guard<std::mutex> l (lock);
        told.push_back (r);
    };

    auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
    // The list takes ownership below, so this plain pointer is valid only while the list keeps
    // that scanner.
    scanner = owned.get();
    list.setCustomScanner (std::move (owned));
    list.addChangeListener (&changes);
}

ListWithScanner::~ListWithScanner()
{
    list.removeChangeListener (&changes);
}

int ListWithScanner::numTold (const juce::String& file) const
{
    const std::lock_guard<std::mutex> l (lock);
    return (int) std::count_if (told.begin(), told.end(), [&] (const ScanResult& r) { return r.file == file; });
}

juce::StringArray ListWithScanner::namesListedFor (const juce::String& file) const
{
    juce::StringArray names;

    // One name per description: a module with three plug-ins yields three, an unlisted one none.
    for (const auto& d : list.getTypes())
        if (d.fileOrIdentifier == file)
            names.add (d.name);

    return names;
}

OutOfProcessPluginScanner::Options listScannerOptions (const juce::File& logs)
{
    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logs;
    // Each module in a fresh scanner, so that a time-out is final at once.
    options.scanners.modulesPerScanner = 1;
    return options;
}
