#include "TestSupport.h"

#include <telvor_scanner_host/files/ScanCache.h>
#include <telvor_scanner_host/process/ScannerProcess.h>
#include <telvor_scanner_host/session/ScannerPool.h>

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <csignal>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    std::map<juce::String, ScanResult> runPool (const juce::StringArray& files, int numScanners, const juce::File& logs,
                                                int timeoutMs = 30000, int modulesPerScanner = 50)
    {
        ScannerOptions options;
        options.executable = scannerExecutable();
        options.logDirectory = logs;
        options.timeoutMs = timeoutMs;
        options.modulesPerScanner = modulesPerScanner;

        std::map<juce::String, ScanResult> results;
        ScannerPool pool (options, numScanners);
        pool.run (files, nullptr, [&] (const ScanResult& r) { results[r.file] = r; });
        return results;
    }

    juce::StringArray summary (const std::map<juce::String, ScanResult>& results)
    {
        juce::StringArray lines;

        for (const auto& [file, r] : results)
        {
            // The attempts count: replacing a scanner after its quota must never look like a
            // crash. A module that fails is tried again when its scanner had loaded others, which
            // depends on the order the scanners took the modules in.
            lines.add (file + ": " + ScanResult::statusName (r.status) + " " + r.reason
                       + (r.succeeded() ? " (attempts: " + juce::String (r.attempts) + ")" : juce::String()));

            for (const auto& p : r.plugins)
                lines.add ("  " + p.name + "|" + p.manufacturerName + "|" + p.version + "|" + p.category + "|"
                           + juce::String (p.uniqueId) + "|" + (p.isInstrument ? "i" : "e"));
        }

        return lines;
    }
}

using ScannerPoolTest = ScannerTest;

TEST_F (ScannerPoolTest, ManyScannersFindWhatOneFinds)
{
    auto files = zamModules();
    ASSERT_GE (files.size(), 10);

    for (const auto* name : { "FixtureThree", "FixtureEmpty", "FixtureThrowsStd" })
        files.add (fixture (name).getFullPathName());

    // One scanner for everything, against three that are replaced every four modules.
    const auto one = runPool (files, 1, logDirectory.get());
    const auto three = runPool (files, 3, logDirectory.get(), 30000, 4);

    EXPECT_EQ (one.size(), (size_t) files.size());
    EXPECT_EQ (summary (three), summary (one));
    EXPECT_FALSE (summary (three).joinIntoString ("\n").contains ("(attempts: 2)")) << summary (three).joinIntoString ("\n");
    EXPECT_EQ (one.at (fixture ("FixtureThree").getFullPathName()).plugins.size(), 3);
    EXPECT_EQ (one.at (fixture ("FixtureEmpty").getFullPathName()).status, ScanResult::Status::noPlugins);
    EXPECT_EQ (one.at (fixture ("FixtureThrowsStd").getFullPathName()).status, ScanResult::Status::error);
    EXPECT_EQ (one.at (files[0]).status, ScanResult::Status::ok);
}

TEST_F (ScannerPoolTest, HangingModuleTimesOutWhileTheRestScan)
{
    const juce::StringArray files { fixture ("FixtureBlocks").getFullPathName(),
                                    fixture ("FixtureThree").getFullPathName(),
                                    zamModules()[0] };

    const auto results = runPool (files, 1, logDirectory.get(), 1500);

    const auto& blocked = results.at (files[0]);
    EXPECT_EQ (blocked.status, ScanResult::Status::timedOut);
    EXPECT_GE (blocked.seconds, 1.4);
    EXPECT_LT (blocked.seconds, 10.0);
    EXPECT_EQ (results.at (files[1]).plugins.size(), 3);
    EXPECT_EQ (results.at (files[2]).status, ScanResult::Status::ok);
}

TEST_F (ScannerPoolTest, TimedOutScannerIsKilledWithWhatItsPluginStarted)
{
    const auto module = fixture ("FixtureSpawnsAndBlocks").getFullPathName();
    // Time enough for the plug-in to start its process before the scanner is killed.
    const auto results = runPool ({ module }, 1, logDirectory.get(), 3000);
    EXPECT_EQ (results.at (module).status, ScanResult::Status::timedOut);

    // The plug-in's own process left the scanner's session, two forks deep (on Windows it
    // tried to leave the job object), and goes with the scanner all the same.
    const auto pidFiles = logDirectory.get().findChildFiles (juce::File::findFiles, true, "fixture-grandchild.pid");
    ASSERT_EQ (pidFiles.size(), 1);
    const auto pid = pidFiles[0].loadFileAsString().getIntValue();
    ASSERT_GT (pid, 0);

   #if JUCE_WINDOWS
    // The job allows no breakaway.
    EXPECT_TRUE (pidFiles[0].loadFileAsString().endsWith (" held")) << pidFiles[0].loadFileAsString();

    for (int i = 0; i < 100 && processIsRunning (pid); ++i)
        juce::Thread::sleep (50);

    EXPECT_FALSE (processIsRunning (pid)) << "process " << pid << " outlived the scanner";
   #else
    // Its id in the file is the one its namespace gave it; it is found by its environment.
    EXPECT_TRUE (nothingRunsUnder (logDirectory.get()));
   #endif
}

TEST_F (ScannerPoolTest, CrashingModuleIsRetriedOnceAndKeepsItsLog)
{
    const auto crash = fixture ("FixtureCrash").getFullPathName();
    const auto results = runPool ({ crash, fixture ("FixtureThree").getFullPathName() }, 1, logDirectory.get());

    const auto& crashed = results.at (crash);
    EXPECT_EQ (crashed.status, ScanResult::Status::crashed);
    EXPECT_EQ (crashed.attempts, 2);
   #if JUCE_WINDOWS
    EXPECT_TRUE (crashed.reason.contains ("access violation (0xC0000005)")) << crashed.reason;
   #else
    EXPECT_TRUE (crashed.reason.contains ("signal " + juce::String (SIGSEGV))) << crashed.reason;
   #endif

    const auto diagnosis = juce::StringArray::fromLines (crashed.diagnosis);
    ASSERT_TRUE (diagnosis[0].startsWith ("log: "));
    const juce::File log (diagnosis[0].fromFirstOccurrenceOf ("log: ", false, false));
    EXPECT_TRUE (log.existsAsFile());
    EXPECT_TRUE (log.isAChildOf (logDirectory.get()));
    // The message thread may log that it is ready after the link thread logged the request.
    EXPECT_TRUE (diagnosis.contains ("[Scanner] Scanning single plugin: " + crash + " (format: VST3)"));
    EXPECT_FALSE (diagnosis.contains ("[Scanner] Found 0 plugins in " + crash));

    EXPECT_EQ (results.at (fixture ("FixtureThree").getFullPathName()).plugins.size(), 3);
}

// A scanner keeps the libraries a module brought loaded for the next one, but on JUCE 8 the
// module itself is unloaded before its answer goes out: a crash as it goes is its own, not the
// next module's, whichever of the two the scanner takes first. JUCE 7 keeps every module it
// loaded until the scanner ends: the crash comes as the scanner quits, after both answered,
// and is no module's.
TEST_F (ScannerPoolTest, AModuleThatCrashesAsItIsUnloadedIsBlamedAndTheOtherIsNot)
{
   #if JUCE_MAJOR_VERSION >= 8
    constexpr auto crashingStatus = ScanResult::Status::crashed;
    constexpr int crashingPlugins = 0;
   #else
    constexpr auto crashingStatus = ScanResult::Status::ok;
    constexpr int crashingPlugins = 3;
   #endif

    const auto crashing = fixture ("FixtureCrashWhenUnloaded").getFullPathName();
    const auto three = fixture ("FixtureThree").getFullPathName();

    for (const auto& order : { juce::StringArray { crashing, three }, juce::StringArray { three, crashing } })
    {
        SCOPED_TRACE (order.joinIntoString (", "));
        const auto results = runPool (order, 1, logDirectory.get());

        EXPECT_EQ (results.at (crashing).status, crashingStatus) << results.at (crashing).reason;
        EXPECT_EQ (results.at (crashing).plugins.size(), crashingPlugins);
        EXPECT_EQ (results.at (three).status, ScanResult::Status::ok) << results.at (three).reason;
        EXPECT_EQ (results.at (three).plugins.size(), 3);
    }
}

TEST_F (ScannerPoolTest, CacheRescansOnlyWhatChangedOrFailed)
{
    TemporaryDirectory plugins;
    const auto a = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), plugins.get(), "A")).getFullPathName();
    const auto bBundle = copyBundle (fixtureBundle ("FixtureThree"), plugins.get(), "B");
    const auto b = moduleToScan (bBundle).getFullPathName();
    const auto empty = moduleToScan (copyBundle (fixtureBundle ("FixtureEmpty"), plugins.get(), "Empty")).getFullPathName();
    const auto cacheFile = plugins.get().getChildFile ("cache.json");

    {
        ScanCache cache (cacheFile, "v1");
        for (const auto& [file, r] : runPool ({ a, b, empty }, 2, logDirectory.get()))
            ASSERT_TRUE (cache.store (r));
    }

    ScanCache cache (cacheFile, "v1");
    ASSERT_TRUE (cache.load());
    EXPECT_EQ (cache.size(), 3u);
    EXPECT_EQ (cache.find (a)->plugins.size(), 3);

    expectNeedsScan (cacheFile, { { "scanned",                     a,     false, "v1", false },
                                  { "scanned",                     b,     false, "v1", false },
                                  { "without plug-ins",            empty, false, "v1", false },
                                  { "without plug-ins, retried",   empty, true,  "v1", true },
                                  { "ok, retried",                 a,     true,  "v1", false },
                                  { "another scanner version",     a,     false, "v2", true } });

    // Touch the module inside one bundle: just that bundle is scanned again.
    ASSERT_TRUE (moduleBinary (bBundle).setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1)));
    expectNeedsScan (cacheFile, { { "touched",   b, false, "v1", true },
                                  { "untouched", a, false, "v1", false } });
}

#if ! JUCE_WINDOWS
// On Windows the interrupt is a console event, which needs a console of its own: see the
// Windows tests.
TEST_F (ScannerPoolTest, InterruptedToolLeavesAValidCacheAndNoScanner)
{
    TemporaryDirectory work;
    const InterruptedScan scan (work.get());

    ScannerProcess tool;
    ScannerProcess::Options options;
    options.arguments = scan.arguments();
    ASSERT_TRUE (tool.start (scanToolExecutable(), options));

    ASSERT_TRUE (scan.waitUntilStuck());
    tool.sendSignal (SIGINT);

    ASSERT_TRUE (tool.waitForExit (10000));
    scan.expectInterrupted (tool.getExitCode(), tool.getOutputLines().joinIntoString ("\n"));
    EXPECT_TRUE (nothingRunsUnder (work.get()));
}
#endif
