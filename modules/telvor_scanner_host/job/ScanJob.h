#pragma once

#include "../types/ScannerOptions.h"
#include "../types/ScanCancellation.h"
#include "../types/ModuleFormat.h"
#include "../types/ScanResult.h"

#include <memory>
#include <vector>

namespace telvor
{

namespace detail { class ModulesInHand; }

/** A whole scan, as a host or a command-line tool runs it: finds the VST3 modules under the
    given files and folders, takes the unchanged ones from the cache, describes those that
    describe themselves (moduleinfo.json) without a scanner, scans the rest with a pool of
    scanner processes (the biggest modules first, since they usually take longest and
    should not end the scan alone), stores each result in the cache as it arrives, keeps the
    logs of the scanners that died for the failures it reports (and removes older ones), and
    writes the reports that were asked for.

    Something asked for that cannot be done (a path that does not exist, a report or the cache
    that cannot be written) does not stop the rest: it is told to the listener as it happens,
    in words that name the file and the reason, and kept in the Outcome.

    A failure of the host's own (the scanner cannot be started, its pipe or log folder cannot
    be made) ends the scan instead: it says nothing about any module, so nothing is recorded
    against one, and Outcome::hostFailure says what went wrong.

    Only one job at a time uses a cache: a job whose cache another one (in any process) is
    using waits for it, and tells the listener that it does.

    run() blocks its calling thread. Cancel the ScanCancellation given to it, from any thread,
    to abandon the scan: running scanners are killed at once, and what was scanned so far is
    kept in the cache and the Outcome.
*/
class ScanJob
{
public:
    struct Options
    {
        /** How the scanners are run. Their log folder, when empty, is a "scanner-logs" folder
            beside the cache, or without one ScannerOptions::defaultLogDirectory()
            (ScannerOptions::logDirectoryBeside()); it is made
            private to this user (or the scan does not start). At the end, the job removes the
            scanners' folders in it that its results do not point to and that nobody uses.
        */
        ScannerOptions scanners;

        /** How many scanners run at once; <= 0 means one per core. */
        int numScanners = 0;

        /** The cache of earlier results; an invalid File scans everything and keeps nothing. */
        juce::File cacheFile;

        /** Scan again the modules that failed before, even if unchanged. */
        bool retryFailed = false;

        /** Scan every module, whatever the cache holds. A module that the cache holds as read
            from its moduleinfo.json is scanned again too when ScannerOptions::loadAll is set.
        */
        bool rescanAll = false;

        /** Modules to scan again, whatever the cache holds: modules, or folders whose modules
            all are. They are scanned beside the paths given to run(); when run() is given
            none, they alone are (and not the standard folders).
        */
        juce::StringArray rescan;

        /** Reports to write at the end, if set: KnownPluginList XML, and the JSON report. */
        juce::File xmlReport, jsonReport;

        /** The formats whose modules are scanned. */
        std::vector<ModuleFormat> formats = ModuleFormat::all();
    };

    /** Told what happens as it happens. moduleStarted() may be called on several of the pool's
        threads at once; the other calls come one at a time, on a thread of the job's or on
        the thread that called run().
    */
    struct Listener
    {
        virtual ~Listener() = default;

        /** A scanner starts on a module. */
        virtual void moduleStarted (const juce::String& /*file*/) {}

        /** A module's result arrived (and was stored): the number done so far, of how many. */
        virtual void moduleFinished (const ScanResult& /*result*/, int /*done*/, int /*total*/) {}

        /** Something asked for could not be done; the scan goes on. */
        virtual void problem (const juce::String& /*message*/) {}

        /** Worth knowing, but nothing asked for was lost (a cache that was set aside, a wait
            for another scan that uses the cache).
        */
        virtual void notice (const juce::String& /*message*/) {}
    };

    struct Outcome
    {
        /** Every module's result, from the cache or scanned now, sorted by file. */
        std::vector<ScanResult> results;

        /** How many results came from the cache. */
        int fromCache = 0;

        /** Modules that were to be scanned but were not, because the scan was cancelled. */
        int notScanned = 0;

        /** True when the scan was cancelled. */
        bool cancelled = false;

        /** What could not be done, as told to Listener::problem(). */
        juce::StringArray problems;

        /** Why the scan could not go on, when the host failed (see above); ok otherwise. */
        juce::Result hostFailure = juce::Result::ok();

        /** True when every module scanned held at least one plug-in: none failed, and the host
            could scan all (skipped modules are not failures).
        */
        bool allSucceeded() const;
    };

    explicit ScanJob (const Options& options);
    ~ScanJob();

    /** Scans the modules in and under the paths; with no paths, the standard folders of the
        formats in its options (ModuleFinder::defaultLocations()).
        Modules on the skip list (ScannerOptions::rules) are not scanned, and are reported as
        skipped.
    */
    Outcome run (const juce::StringArray& paths, ScanCancellation* cancellation = nullptr, Listener* listener = nullptr);

    /** The modules being scanned at this moment, the one that has taken longest first. Any
        thread.
    */
    juce::StringArray getModulesInHand() const;

    /** Skips a module while it is being scanned: its scanner is killed at once, and it is
        reported as skipped (not failed, nor cached), so the next scan takes it again unless
        it is put on the skip list. False when it was not being scanned. Any thread.
    */
    bool skip (const juce::String& module);

private:
    struct Run;

    const Options options;
    std::unique_ptr<detail::ModulesInHand> inHand;

    JUCE_DECLARE_NON_COPYABLE (ScanJob)
};

} // namespace telvor
