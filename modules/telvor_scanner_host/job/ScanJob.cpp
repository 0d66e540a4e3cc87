#include "ScanJob.h"

#include "ScanReport.h"
#include "../boundary/SafeFiles.h"
#include "../files/FileLock.h"
#include "../files/ModuleFinder.h"
#include "../files/ModuleFingerprint.h"
#include "../files/ScanCache.h"
#include "../files/ScannerFolder.h"
#include "../session/ModulesInHand.h"
#include "../session/ScannerPool.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace telvor
{

namespace
{
    // A rebuilt scanner may see a module differently, so the scanner's build is part of every
    // cache key, told as a module's is.
    juce::String scannerVersionOf (const juce::File& executable)
    {
        return "scanner " + detail::ModuleFingerprint::of (executable.getFullPathName());
    }

    constexpr int lockPollMs = 100;

    // A folder that something else filled with names is not walked without end.
    constexpr int maxPrunedPerRun = 100000;

    constexpr auto notTextReason = "its path is not valid text (shown here with escapes for what is not), so it cannot be "
                                   "handed to a scanner, nor loaded by a JUCE host: rename it";

    juce::StringArray joined (juce::StringArray first, const juce::StringArray& second)
    {
        first.addArray (second);
        return first;
    }

    // The listener's calls come from several threads; a missing listener is told nothing.
    ScanJob::Listener silent;

    // Biggest first: a big library usually takes longest to load, and one started early ends
    // beside smaller ones, where one started last would end alone, with the other scanners
    // idle. Modules of the same size keep their order.
    void orderLargestFirst (juce::StringArray& modules)
    {
        std::vector<std::pair<juce::int64, juce::String>> sized;

        for (const auto& module : modules)
            sized.emplace_back (detail::ModuleFinder::librarySize (juce::File (module)), module);

        std::stable_sort (sized.begin(), sized.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
        modules.clearQuick();

        for (const auto& entry : sized)
            modules.add (entry.second);
    }
}

//==============================================================================
// One run of a job, step by step.
struct ScanJob::Run
{
    Run (const Options& o, ScanCancellation* c, Listener& l, detail::ModulesInHand& h)
        : options (o), cancellation (c), listener (l), inHand (h), cacheLock (o.cacheFile)
    {
    }

    bool isCancelled() const    { return cancellation != nullptr && cancellation->isCancelled(); }


    void tell (const juce::String& message)
    {
        outcome.problems.add (message);
        listener.problem (message);
    }

    // Paths that do not exist, or are no module of the formats scanned, are told; the rest of
    // the scan goes on.
    void checkPaths (const juce::StringArray& paths)
    {
        for (const auto& path : paths)
        {
            const juce::File file (path);

            if (! file.exists())
                tell ("no such file or folder: " + file.getFullPathName());
            // A module of a format not scanned (a VST3 bundle, when only CLAP is) is told too,
            // though it is a folder.
            else if (detail::ModuleFinder::isModule (file) ? ! detail::ModuleFinder::isModule (file, options.formats)
                                                                                              : ! file.isDirectory())
                tell ("not a module of the formats scanned (" + ModuleFormat::namesOf (options.formats) + "): " + file.getFullPathName());
        }
    }

    // The logs hold what plug-ins printed, and the folder is pruned: it must be ours alone.
    bool makeLogFolder()
    {
        scanners.logDirectory = options.scanners.logDirectoryBeside (options.cacheFile);

        if (const auto made = detail::SafeFiles::makePrivateFolder (scanners.logDirectory); made.failed())
        {
            outcome.hostFailure = juce::Result::fail ("the folder for scanner logs cannot be used: " + made.getErrorMessage());
            return false;
        }

        return true;
    }

    // Held until the run ends: a second job on the same cache waits here. False when the run
    // was cancelled while it waited.
    bool openCache()
    {
        useCache = options.cacheFile != juce::File();

        if (useCache)
        {
            if (juce::String why; ! lockCache (why))
            {
                if (isCancelled())
                {
                    outcome.cancelled = true;
                    return false;
                }

                tell (why + " (results are not being cached)");
                useCache = false;
            }
        }

        cache = std::make_unique<detail::ScanCache> (useCache ? options.cacheFile : juce::File(), scannerVersionOf (scanners.executable));

        if (useCache)
            if (const auto loaded = cache->load(); loaded.failed())
                listener.notice (loaded.getErrorMessage());

        return true;
    }

    bool lockCache (juce::String& problem)
    {
        const auto folder = options.cacheFile.getParentDirectory();

        if (const auto made = folder.createDirectory(); made.failed())
        {
            problem = "could not create the cache's folder " + folder.getFullPathName() + ": " + made.getErrorMessage();
            return false;
        }

        for (bool told = false;;)
        {
            switch (cacheLock.tryTake())
            {
                case detail::FileLock::Attempt::taken:     return true;
                case detail::FileLock::Attempt::failed:    problem = cacheLock.getError(); return false;
                case detail::FileLock::Attempt::busy:      break;
            }

            if (! told)
            {
                listener.notice ("waiting for another scan that uses the cache " + options.cacheFile.getFullPathName() + " to finish");
                told = true;
            }

            if (isCancelled())
            {
                problem = "the scan was cancelled while it waited for the cache " + options.cacheFile.getFullPathName();
                return false;
            }

            juce::Thread::sleep (lockPollMs);
        }
    }

    // What the cache holds is taken from it, and what needs a scanner is put in the order
    // it is scanned in. A module whose name is not text is known without a scan, and so not
    // cached: the name alone is the fault.
    void sortModules (const juce::StringArray& paths)
    {
        juce::StringArray notText;
        const auto walked = paths.isEmpty() && options.rescan.isEmpty() ? detail::ModuleFinder::defaultLocations (options.formats)
                                                                         : joined (paths, options.rescan);
        const auto askedAgain = [this] (const juce::String& module)
        {
            const juce::File file (module);

            return std::any_of (options.rescan.begin(), options.rescan.end(), [&] (const juce::String& path)
            {
                return file == juce::File (path) || file.isAChildOf (juce::File (path));
            });
        };

        for (const auto& module : detail::ModuleFinder::findModules (walked, &notText, true, options.formats))
        {
            if (scanners.rules.isSkipped (module))
            {
                outcome.results.push_back (ScanResult::skippedModule (module, ScanResult::onSkipListText));
                continue;
            }

            // A module that was only read is loaded when all are to be loaded.
            const auto* cached = cache->find (module);
            const auto onlyRead = cached != nullptr && cached->source == ScanResult::Source::moduleInfo;

            if (! options.rescanAll && ! askedAgain (module) && ! cache->needsScan (module, options.retryFailed)
                 && ! (scanners.loadAll && onlyRead))
                outcome.results.push_back (*cached);
            else
                toScan.add (module);
        }

        outcome.fromCache = (int) std::count_if (outcome.results.begin(), outcome.results.end(),
                                                 [] (const ScanResult& r) { return r.status != ScanResult::Status::skipped; });
        orderLargestFirst (toScan);

        for (const auto& module : notText)
        {
            ScanResult unnamed;
            unnamed.file = module;
            unnamed.status = ScanResult::Status::error;
            unnamed.reason = notTextReason;
            outcome.results.push_back (unnamed);
        }
    }

    // Results are stored and told on a thread of their own, so that no scanner waits for the
    // cache or the listener before it is given its next module. The pool stops when the
    // caller cancels, and when the host fails.
    void scanModules()
    {
        std::optional<ScanCancellation::Registration> passOn;

        if (cancellation != nullptr)
            passOn.emplace (cancellation->whenCancelled ([this] { stop.cancel(); }));

        std::thread storing;

        try
        {
            storing = std::thread ([this] { storeResults(); });
        }
        catch (const std::system_error& e)
        {
            outcome.hostFailure = juce::Result::fail ("could not start a thread to store the results: " + juce::String (e.what()));
            return;
        }

        detail::ScannerPool (scanners, options.numScanners).run (toScan, &stop, [this] (const ScanResult& result)
        {
            {
                const std::lock_guard<std::mutex> l (queueLock);
                queue.push_back (result);
            }

            queued.notify_one();
        },
        [this] (const juce::String& file) { listener.moduleStarted (file); }, &inHand);

        {
            const std::lock_guard<std::mutex> l (queueLock);
            poolFinished = true;
        }

        queued.notify_one();
        storing.join();
    }

    void storeResults()
    {
        for (;;)
        {
            std::unique_lock<std::mutex> l (queueLock);
            queued.wait (l, [this] { return ! queue.empty() || poolFinished; });

            if (queue.empty())
                return;

            auto result = std::move (queue.front());
            queue.pop_front();
            l.unlock();

            // Nothing to record against the module: the host could not scan it, and neither
            // can it scan what is left.
            if (result.status == ScanResult::Status::notScanned)
            {
                if (outcome.hostFailure.wasOk())
                    outcome.hostFailure = juce::Result::fail (result.reason);

                stop.cancel();
                continue;
            }

            if (useCache)
            {
                // Said once: the reason is the same for every module that follows.
                if (const auto stored = cache->store (result); stored.failed() && ! cacheFailureTold)
                {
                    tell (stored.getErrorMessage() + " (results are not being cached)");
                    cacheFailureTold = true;
                }
            }

            outcome.results.push_back (result);
            listener.moduleFinished (result, ++done, toScan.size());
        }
    }

    void finish()
    {
        outcome.cancelled = isCancelled();
        outcome.notScanned = toScan.size() - done;

        std::sort (outcome.results.begin(), outcome.results.end(), [] (const ScanResult& a, const ScanResult& b) { return a.file < b.file; });

        if (useCache && ! cacheFailureTold)
            if (const auto compacted = cache->compact(); compacted.failed())
                tell (compacted.getErrorMessage());

        pruneScannerLogs();
        writeReports();
    }

    // The logs that this scan's results point to stay (cached failures included), and so does
    // every folder that a scanner or a stand-in, of this run or another, still uses; every
    // other scanner's folder goes, so the folder does not grow with every run.
    void pruneScannerLogs() const
    {
        std::set<juce::File> referenced;

        for (const auto& r : outcome.results)
            if (r.leftBehindLog != juce::File())
                referenced.insert (r.leftBehindLog.getParentDirectory());

        detail::ScannerFolder::pruneUnused (scanners.logDirectory, referenced, maxPrunedPerRun);
    }

    void writeReports()
    {
        const auto check = [this] (const juce::Result& written)
        {
            if (written.failed())
                tell (written.getErrorMessage());
        };

        if (options.xmlReport != juce::File())
        {
            const auto xml = ScanReport::createPluginListXml (outcome.results);
            check (xml != nullptr ? detail::SafeFiles::writeAtomically (options.xmlReport, xml->toString())
                                  : juce::Result::fail ("could not build the plug-in list for " + options.xmlReport.getFullPathName()));
        }

        if (options.jsonReport != juce::File())
            check (detail::SafeFiles::writeAtomically (options.jsonReport, juce::JSON::toString (ScanReport::createJsonReport (outcome.results))));
    }

    const Options& options;
    ScanCancellation* const cancellation;
    Listener& listener;
    detail::ModulesInHand& inHand;
    ScannerOptions scanners = options.scanners;
    Outcome outcome;

    detail::FileLock cacheLock;
    std::unique_ptr<detail::ScanCache> cache;
    bool useCache = false, cacheFailureTold = false;
    juce::StringArray toScan;

    ScanCancellation stop;
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<ScanResult> queue;
    bool poolFinished = false;
    int done = 0;
};

//==============================================================================
bool ScanJob::Outcome::allSucceeded() const
{
    return std::none_of (results.begin(), results.end(), [] (const ScanResult& r) { return r.failed() || r.status == ScanResult::Status::notScanned; });
}

ScanJob::ScanJob (const Options& o)  : options (o), inHand (std::make_unique<detail::ModulesInHand>()) {}

ScanJob::~ScanJob() = default;

juce::StringArray ScanJob::getModulesInHand() const
{
    return inHand->list();
}

bool ScanJob::skip (const juce::String& module)
{
    return inHand->skip (module);
}

ScanJob::Outcome ScanJob::run (const juce::StringArray& paths, ScanCancellation* cancellation, Listener* listener)
{
    Run run (options, cancellation, listener != nullptr ? *listener : silent, *inHand);
    run.checkPaths (joined (paths, options.rescan));

    if (! run.makeLogFolder() || ! run.openCache())
        return run.outcome;

    run.sortModules (paths);
    run.scanModules();
    run.finish();
    return run.outcome;
}

} // namespace telvor
