#include "TestSupport.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

namespace
{
    // The fields that a description carries across the link, one line per plug-in, sorted.
    juce::StringArray listed (const juce::Array<juce::PluginDescription>& types)
    {
        juce::StringArray lines;

        for (const auto& d : types)
            lines.add (d.fileOrIdentifier + " | " + d.name + " | " + d.pluginFormatName + " | " + d.manufacturerName + " | "
                       + d.version + " | " + d.category + " | " + juce::String (d.uniqueId) + " | " + (d.isInstrument ? "instrument" : "effect"));

        lines.sort (false);
        return lines;
    }

    // The real scanner, counting the files that the list hands it.
    struct CountingScanner  : OutOfProcessPluginScanner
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

    // Scans a folder as PluginListComponent does: a PluginDirectoryScanner whose files are taken
    // by the jobs of a thread pool, and the scan ends as soon as one job runs out of files, when
    // the pool is torn down (asking the other jobs to stop; the list waits up to 60 s for them).
    // With stopWhen, the scan is abandoned as soon as it returns true instead, as the list's
    // Cancel did up to JUCE 8.0.8. False if the jobs did not stop within waitForJobsMs.
    bool scanFolder (juce::KnownPluginList& list, const juce::File& folder, int numThreads,
                     std::function<bool()> stopWhen = {}, int waitForJobsMs = 5000)
    {
        juce::VST3PluginFormat format;
        juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFullPathName()), true, juce::File());
        juce::ThreadPool pool (numThreads);
        juce::WaitableEvent oneRanOut;

        for (int i = 0; i < numThreads; ++i)
            pool.addJob ([&scanner, &oneRanOut]
            {
                juce::String name;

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
}

using OutOfProcessPluginScannerTest = ScannerTest;

TEST_F (OutOfProcessPluginScannerTest, ListsWhatTheFormatFindsAndBlacklistsWhatFails)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    for (const auto& zam : zamFolder().findChildFiles (juce::File::findDirectories, false, "*.vst3"))
        ASSERT_TRUE (zam.copyDirectoryTo (plugins.getChildFile (zam.getFileName())));

    const auto good = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    juce::StringArray failing;

    for (const auto* name : { "Crash", "Blocks", "ThrowsStd", "Empty" })
        failing.add (moduleToScan (copyBundle (fixtureBundle (juce::String ("Fixture") + name), plugins, name)).getFullPathName());

    failing.sort (false);

    // What the format finds in this process, for the modules that load. The module that is
    // touched later is not loaded here but stood in for by the fixture it was copied from:
    // the framework keeps what it loaded, and Windows lets nobody change the times of a
    // loaded module.
    juce::Array<juce::PluginDescription> inProcess;
    {
        juce::VST3PluginFormat format;

        for (const auto& module : ModuleFinder::findModules ({ plugins.getFullPathName() }))
        {
            if (failing.contains (module))
                continue;

            const auto isGood = module == moduleToScan (good).getFullPathName();
            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile (found, isGood ? fixture ("FixtureThree").getFullPathName() : module);

            for (auto* d : found)
            {
                d->fileOrIdentifier = module;
                inProcess.add (*d);
            }
        }
    }

    ASSERT_GE (inProcess.size(), 13) << "at least ten real plug-ins and the fixture's three";

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    options.scanners.modulesPerScanner = 4;

    // Generous for a sanitized build, where four scanners share two cores. The grace outlasts
    // two time-outs (a module that hangs in a scanner that loaded others is tried once more in
    // a fresh one), so that nothing in hand when the scan ends is abandoned: the blocking
    // module times out and is blacklisted, whichever thread has it.
    options.scanners.timeoutMs = 10000;
    options.abandonGraceMs = 25000;
    const auto waitForJobsMs = 30000;

    juce::StringArray firstList;

    for (const auto numThreads : { 1, 4 })
    {
        SCOPED_TRACE ("threads: " + juce::String (numThreads).toStdString());
        std::atomic<int> calls { 0 };
        juce::KnownPluginList list;
        list.setCustomScanner (std::make_unique<CountingScanner> (options, calls));

        ASSERT_TRUE (scanFolder (list, plugins, numThreads, {}, waitForJobsMs));

        EXPECT_EQ (listed (list.getTypes()), listed (inProcess));
        auto blacklisted = list.getBlacklistedFiles();
        blacklisted.sort (false);
        EXPECT_EQ (blacklisted, failing);
        EXPECT_EQ (calls.load(), ModuleFinder::findModules ({ plugins.getFullPathName() }).size());

        if (numThreads == 1)
            firstList = listed (list.getTypes());
        else
            EXPECT_EQ (listed (list.getTypes()), firstList);

        // Nothing changed: a second pass over the same list hands the scanner no file.
        calls = 0;
        ASSERT_TRUE (scanFolder (list, plugins, numThreads, {}, waitForJobsMs));
        EXPECT_EQ (calls.load(), 0);

        // A module that changed is the one file scanned again.
        ASSERT_TRUE (moduleToScan (good).setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1)));
        ASSERT_TRUE (scanFolder (list, plugins, numThreads, {}, waitForJobsMs));
        EXPECT_EQ (calls.load(), 1);
        EXPECT_EQ (listed (list.getTypes()), listed (inProcess));
    }
}

TEST_F (OutOfProcessPluginScannerTest, AbandonedScanKillsTheScannerStuckInAModule)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto blocks = copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Blocks");

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    options.scanners.timeoutMs = 0;   // only abandoning the scan can end it

    juce::KnownPluginList list;
    list.setCustomScanner (std::make_unique<OutOfProcessPluginScanner> (options));

    const auto stuckInTheModule = [&]
    {
        return waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + moduleToScan (blocks).getFullPathName() + " (format: VST3)");
    };

    EXPECT_TRUE (scanFolder (list, plugins, 1, stuckInTheModule)) << "the scan did not stop";
    EXPECT_TRUE (scannerChildren().isEmpty());

    // It was not examined, so it is neither listed nor blacklisted.
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (list.getTypes().isEmpty());
}
