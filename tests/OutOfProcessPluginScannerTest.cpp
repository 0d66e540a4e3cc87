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

    // Rules that every scanning thread asks at once, and that change nothing here.
    options.scanners.rules.skip ("Nothing Is Called This*");
    options.scanners.rules.setTimeout ("*" + juce::File::getSeparatorString() + "elsewhere" + juce::File::getSeparatorString() + "*", 1000);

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
    EXPECT_TRUE (scannersEnded());

    // It was not examined, so it is neither listed nor blacklisted.
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (list.getTypes().isEmpty());
}

namespace
{
    // A list with the real scanner installed and told about the list, as a host sets it up,
    // with what the scanner says of each file as it happens.
    struct ListWithScanner
    {
        ListWithScanner (OutOfProcessPluginScanner::Options options)
        {
            options.knownPluginList = &list;
            options.onOutcome = [this] (const ScanResult& r)
            {
                const std::lock_guard<std::mutex> l (lock);
                told.push_back (r);
            };

            auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
            scanner = owned.get();
            list.setCustomScanner (std::move (owned));
            list.addChangeListener (&changes);
        }

        ~ListWithScanner()     { list.removeChangeListener (&changes); }

        int numTold (const juce::String& file) const
        {
            const std::lock_guard<std::mutex> l (lock);
            return (int) std::count_if (told.begin(), told.end(), [&] (const ScanResult& r) { return r.file == file; });
        }

        juce::StringArray namesListedFor (const juce::String& file) const
        {
            juce::StringArray names;

            for (const auto& d : list.getTypes())
                if (d.fileOrIdentifier == file)
                    names.add (d.name);

            return names;
        }

        struct Changes  : juce::ChangeListener
        {
            void changeListenerCallback (juce::ChangeBroadcaster*) override    { ++count; }
            int count = 0;
        };

        juce::KnownPluginList list;
        OutOfProcessPluginScanner* scanner = nullptr;
        Changes changes;
        mutable std::mutex lock;
        std::vector<ScanResult> told;
    };

    OutOfProcessPluginScanner::Options listScannerOptions (const juce::File& logs)
    {
        OutOfProcessPluginScanner::Options options;
        options.scanners.executable = scannerExecutable();
        options.scanners.logDirectory = logs;
        // Each module in a fresh scanner, so that a time-out is final at once.
        options.scanners.modulesPerScanner = 1;
        return options;
    }
}

// PluginListComponent ends its scan when one of its threads runs out of files: a slow module
// and a hanging one, still in hand then, go on in their scanners and reach the list later.
TEST_F (OutOfProcessPluginScannerTest, ModulesInHandWhenTheListsScanEndsGoOnAndReachTheList)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    auto zams = zamFolder().findChildFiles (juce::File::findDirectories, false, "*.vst3");
    zams.sort();
    ASSERT_GE (zams.size(), 3);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (zams[i].copyDirectoryTo (plugins.getChildFile (zams[i].getFileName())));

    const auto slow = moduleToScan (copyBundle (fixtureBundle ("FixtureSlow"), plugins, "Slow")).getFullPathName();
    const auto hangs = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    // Longer than the slow module takes, with room for a sanitized build on a busy machine.
    options.scanners.timeoutMs = 15000;

    for (const auto numThreads : { 1, 2, 4 })
    {
        SCOPED_TRACE ("threads: " + juce::String (numThreads).toStdString());
        ListWithScanner host (options);

        const auto start = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE (scanFolder (host.list, plugins, numThreads, {}, 30000));
        const auto scanSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

        const auto expectWhole = [&]
        {
            EXPECT_EQ (host.namesListedFor (slow), juce::StringArray ("Fixture Slow"));
            EXPECT_EQ (host.list.getBlacklistedFiles(), juce::StringArray (hangs));

            for (int i = 0; i < 3; ++i)
                EXPECT_FALSE (host.namesListedFor (moduleToScan (plugins.getChildFile (zams[i].getFileName())).getFullPathName()).isEmpty());

            const auto timedOut = host.scanner->getOutcome (hangs);
            ASSERT_TRUE (timedOut.has_value());
            EXPECT_EQ (timedOut->status, ScanResult::Status::timedOut);
            EXPECT_EQ (host.numTold (hangs), 1);
            EXPECT_EQ (host.numTold (slow), 1);
        };

        // The plain control: one thread scans every file itself, so nothing is in hand when the
        // list's scan ends, and the list is whole at once.
        if (numThreads == 1)
        {
            EXPECT_EQ (host.scanner->getNumScansInBackground(), 0);
            expectWhole();
            continue;
        }

        // The list's scan ended while the hanging module was in hand (no thread finishes it
        // before every other file is done), as soon as the other files were, not at its
        // time-out: it goes on in the background, and is not blacklisted before its time-out.
        EXPECT_LT (scanSeconds, options.scanners.timeoutMs / 1000.0 - 3.0);
        EXPECT_GE (host.scanner->getNumScansInBackground(), 1);
        EXPECT_FALSE (host.list.getBlacklistedFiles().contains (hangs));

        // Its outcome comes on its scan's thread; it reaches the list only through a message,
        // so while the message thread runs none, the list has not got it.
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 60000.0;

        while (host.numTold (hangs) == 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::Thread::sleep (20);

        ASSERT_EQ (host.numTold (hangs), 1);
        juce::Thread::sleep (200);
        EXPECT_FALSE (host.list.getBlacklistedFiles().contains (hangs));
        EXPECT_GE (host.scanner->getNumScansInBackground(), 1) << "a file counts until its result is in the list";

        // Once messages run, it does.
        ASSERT_TRUE (runMessagesUntil ([&]
        {
            return host.scanner->getNumScansInBackground() == 0 && host.list.getBlacklistedFiles().contains (hangs)
                     && ! host.namesListedFor (slow).isEmpty();
        }, 60000));

        expectWhole();
    }

    EXPECT_TRUE (scannersEnded());
}

TEST_F (OutOfProcessPluginScannerTest, AListClosedWhileModulesGoOnTakesTheirScannersWithIt)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    const auto slow = moduleToScan (copyBundle (fixtureBundle ("FixtureSlow"), plugins, "Slow")).getFullPathName();
    copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs");

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 60000;

    {
        ListWithScanner host (options);
        ASSERT_TRUE (scanFolder (host.list, plugins, 4, {}, 30000));
        ASSERT_TRUE (waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + slow + " (format: VST3)"));
        EXPECT_GE (host.scanner->getNumScansInBackground(), 1);
    }

    // Their scanners died with the list, and what they would have delivered goes nowhere.
    EXPECT_TRUE (scannersEnded());
    runMessagesUntil ([] { return false; }, 500);
}

// What a host receives for each failing module, field by field; kept and restored beside the
// list; and a module scanned again that now loads leaves the blacklist.
TEST_F (OutOfProcessPluginScannerTest, AHostLearnsWhyEachModuleFailedKeepsItAndScansAgain)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    const auto module = [&] (const char* fixtureName, const char* name)
    {
        return moduleToScan (copyBundle (fixtureBundle (fixtureName), plugins, name)).getFullPathName();
    };

   #if JUCE_WINDOWS
    const juce::String crashReason = "the scanner died (access violation (0xC0000005))";
    const juce::String missingLibrary = "";
   #else
    const juce::String crashReason = "the scanner died (killed by signal 11 (Segmentation fault))";
    const juce::String missingLibrary = "libtelvor-fixture-absent.so: cannot open shared object file";
   #endif

    struct Expected { juce::String file; ScanResult::Status status; juce::String reason; juce::String diagnosis; bool leavesALog; };
    const Expected expected[] =
    {
        { module ("FixtureCrash", "Crash"),     ScanResult::Status::crashed,   crashReason, "[Scanner] Scanning single plugin: ", true },
        { module ("FixtureThrowsStd", "Throws"), ScanResult::Status::error,    "Exception: fixture factory failed", "", false },
        { module ("FixtureEmpty", "Empty"),     ScanResult::Status::noPlugins, "No plugins found in file",
          "its library loads and has a VST3 entry point, but its plug-in factory gave no plug-in", false },
        { module ("FixtureNeedsMissingLibrary", "Missing"), ScanResult::Status::notLoaded, "its library could not be loaded: " + missingLibrary, "", false },
    };

    const auto flaky = module ("FixtureCrash", "Flaky");

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 30000;
    ListWithScanner host (options);
    ASSERT_TRUE (scanFolder (host.list, plugins, 1, {}, 30000));

    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.file.toStdString());
        const auto outcome = host.scanner->getOutcome (e.file);
        ASSERT_TRUE (outcome.has_value());
        EXPECT_EQ (outcome->file, e.file);
        EXPECT_EQ (outcome->status, e.status) << ScanResult::statusName (outcome->status);
        EXPECT_TRUE (outcome->reason.startsWith (e.reason)) << outcome->reason;
        EXPECT_TRUE (outcome->diagnosis.contains (e.diagnosis)) << outcome->diagnosis;
        EXPECT_EQ (outcome->leftBehindLog.existsAsFile(), e.leavesALog) << outcome->leftBehindLog.getFullPathName();
        EXPECT_TRUE (outcome->scanner.startsWith (scannerExecutable().getFullPathName())) << outcome->scanner;
        EXPECT_EQ (host.numTold (e.file), 1);
        EXPECT_TRUE (host.list.getBlacklistedFiles().contains (e.file));
    }

    // Kept beside the list, and taken back by a scanner of a later session.
    const auto saved = host.scanner->createOutcomesXml()->toString();
    const auto parsed = juce::parseXML (saved);
    ASSERT_NE (parsed, nullptr);
    OutOfProcessPluginScanner later (options);
    later.restoreOutcomesFromXml (*parsed);

    const auto before = host.scanner->getOutcomes();
    const auto after = later.getOutcomes();
    ASSERT_EQ (after.size(), before.size());
    ASSERT_EQ (after.size(), std::size (expected) + 1);

    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ (after[i].file, before[i].file);
        EXPECT_EQ (after[i].status, before[i].status);
        EXPECT_EQ (after[i].reason, before[i].reason);
        EXPECT_EQ (after[i].diagnosis, before[i].diagnosis);
        EXPECT_EQ (after[i].scanner, before[i].scanner);
        EXPECT_EQ (after[i].attempts, before[i].attempts);
        EXPECT_EQ (after[i].leftBehindLog, before[i].leftBehindLog);
    }

    // The user mends the module (here: it becomes another library) and asks for it again.
    ASSERT_TRUE (host.list.getBlacklistedFiles().contains (flaky));
    ASSERT_TRUE (moduleBinary (fixtureBundle ("FixtureThree")).copyFileTo (moduleBinary (plugins.getChildFile ("Flaky.vst3"))));
    ASSERT_TRUE (host.scanner->scanAgain ({ flaky }).wasOk());

    ASSERT_TRUE (runMessagesUntil ([&] { return ! host.list.getBlacklistedFiles().contains (flaky); }, 30000));
    EXPECT_EQ (host.namesListedFor (flaky).size(), 3);
    EXPECT_EQ (host.scanner->getOutcome (flaky)->status, ScanResult::Status::ok);

    // Scanning again what still fails keeps it on the blacklist.
    const auto crash = expected[0].file;
    ASSERT_TRUE (host.scanner->scanAgain ({ crash }).wasOk());
    ASSERT_TRUE (runMessagesUntil ([&] { return host.numTold (crash) == 2 && host.scanner->getNumScansInBackground() == 0; }, 30000));
    EXPECT_TRUE (host.list.getBlacklistedFiles().contains (crash));
    EXPECT_TRUE (host.namesListedFor (crash).isEmpty());
}

// A module's own time-out, the skip list, and a module skipped while it hangs.
TEST_F (OutOfProcessPluginScannerTest, TheUsersRulesAndSkipsDecideWhatIsScannedAndHowLong)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto three = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three")).getFullPathName();
    const auto limited = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "LimitedBlocks")).getFullPathName();
    const auto hangs = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs")).getFullPathName();
    const auto unwanted = moduleToScan (copyBundle (fixtureBundle ("FixtureCrash"), plugins, "Unwanted")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 0;   // only a rule or a skip can end a hanging module
    options.scanners.rules.setTimeout ("Limited*", 1000);
    options.scanners.rules.skip ("Unwanted.vst3");
    ListWithScanner host (options);

    // The user skips the module that hangs, once it is being scanned.
    std::thread user ([&]
    {
        EXPECT_TRUE (waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + hangs + " (format: VST3)", 30000));
        EXPECT_EQ (host.scanner->getFilesInHand(), juce::StringArray (hangs));
        EXPECT_TRUE (host.scanner->skip (hangs));
    });

    const auto finished = scanFolder (host.list, plugins, 1, {}, 30000);
    user.join();
    ASSERT_TRUE (finished);

    struct Expected { juce::String file; ScanResult::Status status; juce::String reason; bool blacklisted; };
    const Expected expected[] =
    {
        { three,    ScanResult::Status::ok,       "",                                   false },
        { limited,  ScanResult::Status::timedOut, "",                                   true },
        { hangs,    ScanResult::Status::skipped,  ScanResult::skippedNowText,           false },
        { unwanted, ScanResult::Status::skipped,  ScanResult::onSkipListText,           false },
    };

    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.file.toStdString());
        const auto outcome = host.scanner->getOutcome (e.file);
        ASSERT_TRUE (outcome.has_value());
        EXPECT_EQ (outcome->status, e.status) << ScanResult::statusName (outcome->status);

        if (e.reason.isNotEmpty())
        {
            EXPECT_EQ (outcome->reason, e.reason);
        }

        EXPECT_EQ (host.list.getBlacklistedFiles().contains (e.file), e.blacklisted);
    }

    // The rule's second, not the default's wait for ever: in a fresh scanner its time-out is
    // final at once.
    EXPECT_GE (host.scanner->getOutcome (limited)->seconds, 1.0);
    EXPECT_LT (host.scanner->getOutcome (limited)->seconds, 2.5);
    EXPECT_EQ (host.namesListedFor (three).size(), 3);
    EXPECT_TRUE (host.namesListedFor (hangs).isEmpty());
    EXPECT_TRUE (host.namesListedFor (unwanted).isEmpty());

    // Never loaded: no scanner was asked for it.
    EXPECT_FALSE (waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + unwanted + " (format: VST3)", 0));
}

// Scanning again keeps to the scanner's own bound on scans at once, in scanners it reuses, and
// a file asked for again while it waits or is being scanned is scanned once: that scan's result
// counts, and the host hears of it once.
TEST_F (OutOfProcessPluginScannerTest, ScanningAgainStaysWithinItsBoundAndScansEachFileOnce)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    juce::StringArray hanging;

    for (int i = 0; i < 5; ++i)
        hanging.add (moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs" + juce::String (i))).getFullPathName());

    const auto slow = moduleToScan (copyBundle (fixtureBundle ("FixtureSlow"), plugins, "Slow")).getFullPathName();
    const auto three = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 2000;
    options.scanners.rules.setTimeout ("Slow*", 30000);
    options.maxScansAtOnce = 2;
    ListWithScanner host (options);

    auto all = hanging;
    all.addArray ({ slow, three });
    ASSERT_TRUE (host.scanner->scanAgain (all).wasOk());
    ASSERT_TRUE (host.scanner->scanAgain ({ slow, slow, three }).wasOk());

    // Each scan's session holds its scanner, and the one that will replace it.
    int mostInHand = 0, mostScanners = 0;

    ASSERT_TRUE (runMessagesUntil ([&]
    {
        mostInHand = juce::jmax (mostInHand, host.scanner->getFilesInHand().size());
        mostScanners = juce::jmax (mostScanners, scannerChildren().size());
        return host.scanner->getNumScansInBackground() == 0;
    }, 120000));

    EXPECT_EQ (mostInHand, 2);
    EXPECT_LE (mostScanners, 2 * 2);

    for (const auto& file : all)
        EXPECT_EQ (host.numTold (file), 1) << file;

    auto blacklisted = host.list.getBlacklistedFiles();
    blacklisted.sort (false);
    EXPECT_EQ (blacklisted, hanging);
    EXPECT_EQ (host.namesListedFor (slow), juce::StringArray ("Fixture Slow"));
    EXPECT_EQ (host.namesListedFor (three).size(), 3);
}

// A module of a thousand plug-ins reaches the list a few descriptions per message: the list's
// listeners, on the message thread, see it grow, and the thread is free between the batches.
TEST_F (OutOfProcessPluginScannerTest, AModuleOfThousandsReachesTheListAFewAtATime)
{
    TemporaryDirectory work;
    const auto shell = moduleToScan (copyBundle (fixtureBundle ("FixtureShell"), work.get(), "Shell")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 30000;
    ListWithScanner host (options);

    struct Sizes  : juce::ChangeListener
    {
        explicit Sizes (juce::KnownPluginList& l)  : list (l)    { list.addChangeListener (this); }
        ~Sizes() override                                       { list.removeChangeListener (this); }
        void changeListenerCallback (juce::ChangeBroadcaster*) override    { seen.push_back (list.getNumTypes()); }

        juce::KnownPluginList& list;
        std::vector<int> seen;
    } sizes (host.list);

    ASSERT_TRUE (host.scanner->scanAgain ({ shell }).wasOk());
    ASSERT_TRUE (runMessagesUntil ([&] { return host.scanner->getNumScansInBackground() == 0; }, 60000));
    runMessagesUntil ([] { return false; }, 200);

    ASSERT_EQ (host.list.getNumTypes(), 1000);
    ASSERT_FALSE (sizes.seen.empty());
    EXPECT_EQ (sizes.seen.back(), 1000);
    EXPECT_TRUE (std::any_of (sizes.seen.begin(), sizes.seen.end(), [] (int n) { return n > 0 && n < 1000; }))
        << "the listeners saw the list only whole: one message put in all of it";
}

// Neither the end of the list's scan nor the end of the list waits long for scanners that do not
// hear QUIT: they quit in the background, each killed after its grace there, and the list's end
// waits for that no longer than its bound.
TEST_F (OutOfProcessPluginScannerTest, NeitherTheScansEndNorTheListsEndWaitsForAScannerToQuit)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (plugins.getChildFile ("deaf-to-quit." + juce::String (i) + ".vst3").create());

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = hostileScannerExecutable();
    options.scanners.logDirectory = work.get().getChildFile ("logs");
    options.scanners.timeoutMs = 10000;

    auto host = std::make_unique<ListWithScanner> (options);

    // The list's scan ends with scanFinished(): four scanners, each of which would hold its
    // quit for its whole grace.
    const auto allListed = [&] { return host->list.getNumTypes() == 4 && host->scanner->getNumScansInBackground() == 0; };
    auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (scanFolder (host->list, plugins, 4, {}, 30000));
    const auto scanSeconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    EXPECT_LT (scanSeconds, 4.0);
    EXPECT_TRUE (runMessagesUntil (allListed, 20000));

    // And again, then the list goes, with its scanners idle.
    host->list.clear();
    ASSERT_TRUE (scanFolder (host->list, plugins, 4, {}, 30000));
    EXPECT_TRUE (runMessagesUntil (allListed, 20000));
    start = juce::Time::getMillisecondCounterHiRes();
    host.reset();
    EXPECT_LT ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0, OutOfProcessPluginScanner::closingWaitMs / 1000.0 + 1.5);

    // Killed in the background once their grace is over.
    EXPECT_TRUE (scannersEnded (20000));
}

// With two files in hand, the one held longest comes first, and skipping a file ends that
// file's scan alone.
TEST_F (OutOfProcessPluginScannerTest, TheFileHeldLongestComesFirstAndASkipEndsItAlone)
{
    TemporaryDirectory work;
    const auto first = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), work.get(), "HangsFirst")).getFullPathName();
    const auto later = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), work.get(), "HangsLater")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 0;
    ListWithScanner host (options);

    const auto scanningNow = [&] (const juce::String& file)
    {
        return waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + file + " (format: VST3)", 30000);
    };

    ASSERT_TRUE (host.scanner->scanAgain ({ first }).wasOk());
    ASSERT_TRUE (scanningNow (first));
    ASSERT_TRUE (host.scanner->scanAgain ({ later }).wasOk());
    ASSERT_TRUE (scanningNow (later));

    EXPECT_EQ (host.scanner->getFilesInHand(), juce::StringArray (first, later));
    EXPECT_TRUE (host.scanner->skip (host.scanner->getFilesInHand()[0]));

    ASSERT_TRUE (runMessagesUntil ([&] { return host.numTold (first) == 1; }, 10000));
    EXPECT_EQ (host.scanner->getOutcome (first)->status, ScanResult::Status::skipped);
    EXPECT_EQ (host.scanner->getFilesInHand(), juce::StringArray (later));
    EXPECT_EQ (host.numTold (later), 0);

    EXPECT_TRUE (host.scanner->skip (later));
    ASSERT_TRUE (runMessagesUntil ([&] { return host.scanner->getNumScansInBackground() == 0; }, 10000));
    EXPECT_EQ (host.scanner->getOutcome (later)->status, ScanResult::Status::skipped);
    EXPECT_TRUE (host.list.getBlacklistedFiles().isEmpty());
}

// Without the list, a file in hand when the list's scan ends has its grace, and no more: it is
// then abandoned, neither listed nor blacklisted, for the next scan to take.
TEST_F (OutOfProcessPluginScannerTest, WithoutTheListAFileInHandAtTheEndHasItsGraceAndNoMore)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    const auto hangs = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs")).getFullPathName();

    auto options = listScannerOptions (logDirectory.get());
    options.scanners.timeoutMs = 0;
    ASSERT_EQ (options.abandonGraceMs, 3000);

    juce::KnownPluginList list;
    auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
    auto* scanner = owned.get();
    list.setCustomScanner (std::move (owned));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (scanFolder (list, plugins, 2, {}, 30000));
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    EXPECT_GE (seconds, 3.0);
    EXPECT_LT (seconds, 5.0);
    EXPECT_EQ (list.getNumTypes(), 3);
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    EXPECT_FALSE (scanner->getOutcome (hangs).has_value());
    EXPECT_EQ (scanner->getNumScansInBackground(), 0);
    EXPECT_TRUE (scannersEnded());
}
