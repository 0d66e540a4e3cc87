#include "PluginListScans.h"

// The threads of the list scanner's scans: files still in hand when the list's scan ends go on
// in the background and reach the list from the message thread; a list that closes, or a scan
// that ends, waits for no scanner; the file held longest is the one a skip ends.

using namespace telvor;

using ScanThreadsTest = ScannerTest;

// PluginListComponent ends its scan when one of its threads runs out of files: a slow module
// and a hanging one, still in hand then, go on in their scanners and reach the list later.
TEST_F (ScanThreadsTest, ModulesInHandWhenTheListsScanEndsGoOnAndReachTheList)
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

TEST_F (ScanThreadsTest, AListClosedWhileModulesGoOnTakesTheirScannersWithIt)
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


// A module of a thousand plug-ins reaches the list a few descriptions per message: the list's
// listeners, on the message thread, see it grow, and the thread is free between the batches.
TEST_F (ScanThreadsTest, AModuleOfThousandsReachesTheListAFewAtATime)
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
TEST_F (ScanThreadsTest, NeitherTheScansEndNorTheListsEndWaitsForAScannerToQuit)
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
TEST_F (ScanThreadsTest, TheFileHeldLongestComesFirstAndASkipEndsItAlone)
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
TEST_F (ScanThreadsTest, WithoutTheListAFileInHandAtTheEndHasItsGraceAndNoMore)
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
