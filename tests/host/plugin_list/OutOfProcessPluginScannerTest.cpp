#include "PluginListScans.h"

#include <telvor_scanner_host/files/ModuleFinder.h>

using namespace telvor;
using namespace telvor::detail;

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

        for (const auto& module : ModuleFinder::findModules ({ plugins.getFullPathName() }, nullptr, true, { ModuleFormat::vst3 }))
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
        EXPECT_EQ (calls.load(), ModuleFinder::findModules ({ plugins.getFullPathName() }, nullptr, true, { ModuleFormat::vst3 }).size());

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
