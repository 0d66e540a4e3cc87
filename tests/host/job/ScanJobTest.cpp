/*
 * Drives ScanJob from end to end on copies of fixture bundles and checks its three outputs against
 * each other: the returned outcome, the calls on a RecordingListener, and the files left behind
 * (XML report, cache, scanner logs). Each test keeps its cache file in a temporary folder of its
 * own, so what one run stores can only affect later runs of the same test. The two tests that
 * interrupt a scan run the job through std::async: the test's thread first waits until the scanner
 * has logged the blocking module, and only then cancels or skips.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/files/ScanCache.h>

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <filesystem>
#include <future>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // What a job tells its listener, kept for the test to look at afterwards.
    struct RecordingListener  : ScanJob::Listener
    {
        void moduleStarted (const juce::String& file) override
        {
            // Guards the lists while a job is running; the tests read them without the lock, once
            // run has returned.
            const std::lock_guard<std::mutex> l (lock);
            started.add (file);

            // Called with the lock held, and std::mutex is not recursive: a callback that calls
            // moduleStarted or moduleFinished on this same listener would deadlock.
            if (onStart)
                onStart (file);
        }

        void moduleFinished (const ScanResult& result, int done, int total) override
        {
            const std::lock_guard<std::mutex> l (lock);
            // For "/p/A.vst3" as the first of two this adds "A.vst3 1/2", so a test can check the
            // count by the ending alone, whichever module came first.
            progress.add (juce::File (result.file).getFileName() + " " + juce::String (done) + "/" + juce::String (total));
        }

        void problem (const juce::String& message) override    { problems.add (message); }

        std::mutex lock;
        std::function<void (const juce::String&)> onStart;
        juce::StringArray started, progress, problems;
    };

}

using ScanJobTest = ScannerTest;

TEST_F (ScanJobTest, ScansWhatChangedTellsProgressAndWritesReports)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto three = copyBundle (fixtureBundle ("FixtureThree"), plugins, "A-Three");
    copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "B-Empty");
    // Never created: it must come back as a problem and not as a result, which is why two results
    // are expected below.
    const auto missing = work.get().getChildFile ("missing").getFullPathName();

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    options.numScanners = 2;
    options.cacheFile = work.get().getChildFile ("cache/cache.json");
    options.scanners.logDirectory = logDirectory.get();
    options.xmlReport = work.get().getChildFile ("list.xml");
    ScanJob job (options);

    {
        RecordingListener listener;
        const auto outcome = job.run ({ plugins.getFullPathName(), missing }, nullptr, &listener);

        ASSERT_EQ (outcome.results.size(), 2u);
        EXPECT_EQ (outcome.results[0].plugins.size(), 3);
        EXPECT_EQ (outcome.results[1].status, ScanResult::Status::noPlugins);
        EXPECT_EQ (outcome.fromCache, 0);
        EXPECT_FALSE (outcome.allSucceeded());
        EXPECT_EQ (outcome.problems, juce::StringArray ("no such file or folder: " + missing));
        EXPECT_EQ (listener.problems, outcome.problems);
        EXPECT_EQ (listener.started.size(), 2);

        // Results arrive in either order; the count goes up by one each time.
        ASSERT_EQ (listener.progress.size(), 2);
        EXPECT_TRUE (listener.progress[0].endsWith (" 1/2"));
        EXPECT_TRUE (listener.progress[1].endsWith (" 2/2"));

        // The list holds every field of every description that the scan gave, and the module
        // that failed on its blacklist.
        juce::KnownPluginList list;
        const auto xml = juce::parseXML (options.xmlReport);
        // parseXML gives null for a file that is absent or malformed, so this has to stop the test
        // before the dereference.
        ASSERT_NE (xml, nullptr);
        list.recreateFromXml (*xml);
        ASSERT_EQ (list.getNumTypes(), 3);

        for (const auto& scanned : outcome.results[0].plugins)
        {
            SCOPED_TRACE (scanned.name);
            // Kept in a local because getTypes returns a copy: the iterator found below points
            // into it. The search goes by name since the report need not list plug-ins in scan
            // order.
            const auto types = list.getTypes();
            const auto listed = std::find_if (types.begin(), types.end(), [&] (const juce::PluginDescription& d) { return d.name == scanned.name; });
            ASSERT_NE (listed, types.end());
            expectSameLinkFields (*listed, scanned);
        }

        EXPECT_EQ (list.getBlacklistedFiles(), juce::StringArray (moduleToScan (plugins.getChildFile ("B-Empty.vst3")).getFullPathName()));
    }

    // Nothing changed: nothing is scanned, and the results are the same.
    {
        RecordingListener listener;
        const auto outcome = job.run ({ plugins.getFullPathName() }, nullptr, &listener);
        // Both modules count, so a module found to hold no plug-ins is remembered just as a
        // successful one is.
        EXPECT_EQ (outcome.fromCache, 2);
        EXPECT_TRUE (listener.started.isEmpty());
        EXPECT_TRUE (outcome.problems.isEmpty());
        ASSERT_EQ (outcome.results.size(), 2u);
        EXPECT_EQ (outcome.results[0].plugins.size(), 3);
    }

    // One module changed: only it is scanned.
    const auto module = moduleBinary (three);
    // The content stays the same; the new time alone must make the cached entry stale. A whole
    // minute ahead differs even where file times are coarse.
    ASSERT_TRUE (module.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::minutes (1)));

    RecordingListener listener;
    const auto outcome = job.run ({ plugins.getFullPathName() }, nullptr, &listener);
    EXPECT_EQ (outcome.fromCache, 1);
    EXPECT_EQ (listener.started, juce::StringArray (moduleToScan (three).getFullPathName()));
}

TEST_F (ScanJobTest, AnotherBuildOfTheScannerScansEverythingAgain)
{
    // A scanner of the test's own, rebuilt by putting a fresh copy of it in its place.
    TemporaryDirectory work;
    const auto scanner = work.get().getChildFile (scannerExecutable().getFileName());
    const auto copyScanner = [&] (const juce::File& to)
    {
        // copy_file without options throws if the target exists, so a second copy needs another
        // name first. u8path takes the string as UTF-8, which keeps non-ASCII paths intact on
        // Windows.
        std::filesystem::copy_file (std::filesystem::u8path (scannerExecutable().getFullPathName().toStdString()),
                                    std::filesystem::u8path (to.getFullPathName().toStdString()));
    };

    copyScanner (scanner);

    ScanJob::Options options;
    options.scanners.executable = scanner;
    options.cacheFile = work.get().getChildFile ("cache.json");
    options.scanners.logDirectory = logDirectory.get();
    const juce::StringArray modules { fixtureBundle ("FixtureThree").getFullPathName() };

    EXPECT_EQ (ScanJob (options).run (modules).fromCache, 0);
    // A new ScanJob for each run carries no state over in the object: the hit has to come through
    // the cache file.
    EXPECT_EQ (ScanJob (options).run (modules).fromCache, 1);

    const auto rebuilt = work.get().getChildFile ("rebuilt");
    copyScanner (rebuilt);
    // Same path and same bytes as before, so the rescan expected below shows that replacing the
    // scanner's file is enough to make cached results stale.
    ASSERT_TRUE (rebuilt.moveFileTo (scanner));

    const auto outcome = ScanJob (options).run (modules);
    EXPECT_EQ (outcome.fromCache, 0);
    ASSERT_EQ (outcome.results.size(), 1u);
    EXPECT_EQ (outcome.results[0].plugins.size(), 3);
}

// The biggest module goes first, whatever its name: here the reverse of the names' order.
TEST_F (ScanJobTest, ScansTheBiggestFirstAndCancellingKillsTheStuckScannerKeepingWhatWasScanned)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto three = copyBundle (fixtureBundle ("FixtureThree"), plugins, "c-Three");
    const auto blocks = copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "b-Blocks");
    copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "a-Empty");

    growModule (three, 2 << 20);
    growModule (blocks, 1 << 20);

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    // With a single scanner the state at the cancel is exact: c-Three done, b-Blocks stuck,
    // a-Empty still waiting.
    options.numScanners = 1;
    options.scanners.timeoutMs = 0;   // only the cancel can end the blocked scan
    options.cacheFile = work.get().getChildFile ("cache.json");
    options.scanners.logDirectory = logDirectory.get();

    ScanCancellation cancellation;
    // A promise can be set only once: a second start of b-Blocks would throw std::future_error.
    std::promise<void> blocked;
    RecordingListener listener;
    listener.onStart = [&] (const juce::String& file)
    {
        if (file.contains ("b-Blocks"))
            blocked.set_value();
    };

    ScanJob job (options);
    // The lambda refers to locals of the test, so the future is declared after them: its
    // destructor, which waits for the thread, runs before theirs.
    auto running = std::async (std::launch::async, [&] { return job.run ({ plugins.getFullPathName() }, &cancellation, &listener); });

    ASSERT_EQ (blocked.get_future().wait_for (std::chrono::seconds (30)), std::future_status::ready);
    // The listener's call tells only that the job handed the module over; the logged line shows
    // that the scanner process has taken it up.
    ASSERT_TRUE (waitForLoggedLine (logDirectory.get(), "[Scanner] Scanning single plugin: " + moduleToScan (blocks).getFullPathName() + " (format: VST3)"));
    cancellation.cancel();

    // At once: the scanner is killed, not waited for. Two seconds leave room for a busy machine.
    ASSERT_EQ (running.wait_for (std::chrono::seconds (2)), std::future_status::ready) << "the cancelled job did not return at once";
    const auto outcome = running.get();

    EXPECT_TRUE (outcome.cancelled);
    // The two are b-Blocks, interrupted, and a-Empty, never started.
    EXPECT_EQ (outcome.notScanned, 2);
    ASSERT_EQ (outcome.results.size(), 1u);
    EXPECT_EQ (outcome.results[0].plugins.size(), 3);
    EXPECT_EQ (listener.started, juce::StringArray (moduleToScan (three).getFullPathName(), moduleToScan (blocks).getFullPathName()));
    EXPECT_TRUE (scannersEnded());

    // The version given here does not matter: the test only counts the stored entries and never
    // asks whether they are still valid.
    ScanCache cache (options.cacheFile, "any");
    ASSERT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), 1u);
}

// A module skipped while it hangs is reported as skipped, not cached, and the next run takes it.
TEST_F (ScanJobTest, AModuleSkippedWhileItHangsIsNeitherAFailureNorCached)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    const auto hangs = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs")).getFullPathName();

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    // While one scanner hangs, the other is free to finish Three.
    options.numScanners = 2;
    options.scanners.timeoutMs = 0;   // only the skip can end it
    options.cacheFile = work.get().getChildFile ("cache.json");
    options.scanners.logDirectory = logDirectory.get();

    // The second round shows that a skip holds for one run only: the module must be in hand, and
    // hang, again.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE ("run " + juce::String (run).toStdString());
        ScanJob job (options);
        auto running = std::async (std::launch::async, [&] { return job.run ({ plugins.getFullPathName() }); });

        const auto scanning = "[Scanner] Scanning single plugin: " + hangs + " (format: VST3)";
        ASSERT_TRUE (runMessagesUntil ([&] { return job.getModulesInHand().contains (hangs); }, 30000));
        ASSERT_TRUE (waitForLoggedLine (logDirectory.get(), scanning, 30000));
        // A path that is not being scanned is refused and leaves the running scan alone.
        EXPECT_FALSE (job.skip (work.get().getChildFile ("not-in-hand.vst3").getFullPathName()));
        EXPECT_TRUE (job.skip (hangs));

        ASSERT_EQ (running.wait_for (std::chrono::seconds (10)), std::future_status::ready) << "the skip did not end the module";
        const auto outcome = running.get();

        EXPECT_TRUE (outcome.allSucceeded());
        ASSERT_EQ (outcome.results.size(), 2u);

        for (const auto& r : outcome.results)
        {
            if (r.file == hangs)
            {
                EXPECT_EQ (r.status, ScanResult::Status::skipped);
                EXPECT_EQ (r.reason, ScanResult::skippedNowText);
            }
        }

        // Only the module that scanned is kept: the skipped one is scanned again next time.
        ScanCache cache (options.cacheFile, "any");
        ASSERT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.size(), 1u);
        // Without this, the next round's wait would find the line logged in this one and return
        // before the new scanner had reached the module.
        EXPECT_TRUE (logDirectory.get().deleteRecursively());
    }

    EXPECT_TRUE (scannersEnded());
}
