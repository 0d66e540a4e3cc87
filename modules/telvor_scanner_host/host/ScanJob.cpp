#include "ScanJob.h"

#include "FileLock.h"
#include "ModuleFinder.h"
#include "ModuleFingerprint.h"
#include "SafeFiles.h"
#include "ScanCache.h"
#include "ScanReport.h"
#include "ScannerFolder.h"
#include "ScannerPool.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace
{
    // A rebuilt scanner may see a module differently, so the scanner's build is part of every
    // cache key, told as a module's is.
    juce::String scannerVersionOf (const juce::File& executable)
    {
        return "scanner " + ModuleFingerprint::of (executable.getFullPathName());
    }

    constexpr int lockPollMs = 100;

    constexpr auto notTextReason = "its path is not valid text (shown here with escapes for what is not), so it cannot be "
                                   "handed to a scanner, nor loaded by a JUCE host: rename it";

    // A folder that something else filled with names is not walked without end.
    constexpr int maxPrunedPerRun = 100000;

    // The listener's calls come from several threads; a missing listener is told nothing.
    ScanJob::Listener silent;

    // Biggest first: a big library usually takes longest to load, and one started early ends
    // beside smaller ones, where one started last would end alone, with the other scanners
    // idle. Modules of the same size keep their order.
    void orderLargestFirst (juce::StringArray& modules)
    {
        std::vector<std::pair<juce::int64, juce::String>> sized;

        for (const auto& module : modules)
            sized.emplace_back (ModuleFinder::librarySize (juce::File (module)), module);

        std::stable_sort (sized.begin(), sized.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
        modules.clearQuick();

        for (const auto& entry : sized)
            modules.add (entry.second);
    }
}

bool ScanJob::Outcome::allSucceeded() const
{
    return std::all_of (results.begin(), results.end(), [] (const ScanResult& r) { return r.succeeded(); });
}

ScanJob::ScanJob (const Options& o)  : options (o) {}

juce::File ScanJob::logDirectory() const
{
    if (options.logDirectory != juce::File())
        return options.logDirectory;

    return options.cacheFile != juce::File() ? options.cacheFile.getSiblingFile ("scanner-logs")
                                             : ScannerSession::defaultLogDirectory();
}

bool ScanJob::lockCache (FileLock& lock, ScanCancellation* cancellation, Listener& listener, juce::String& problem) const
{
    const auto folder = options.cacheFile.getParentDirectory();

    if (const auto made = folder.createDirectory(); made.failed())
    {
        problem = "could not create the cache's folder " + folder.getFullPathName() + ": " + made.getErrorMessage();
        return false;
    }

    for (bool told = false;;)
    {
        switch (lock.tryTake())
        {
            case FileLock::Attempt::taken:     return true;
            case FileLock::Attempt::failed:    problem = lock.getError(); return false;
            case FileLock::Attempt::busy:      break;
        }

        if (! told)
        {
            listener.notice ("waiting for another scan that uses the cache " + options.cacheFile.getFullPathName() + " to finish");
            told = true;
        }

        if (cancellation != nullptr && cancellation->isCancelled())
        {
            problem = "the scan was cancelled while it waited for the cache " + options.cacheFile.getFullPathName();
            return false;
        }

        juce::Thread::sleep (lockPollMs);
    }
}

ScanJob::Outcome ScanJob::run (const juce::StringArray& paths, ScanCancellation* cancellation, Listener* listenerToUse)
{
    auto& listener = listenerToUse != nullptr ? *listenerToUse : silent;
    Outcome outcome;

    const auto tell = [&] (const juce::String& message)
    {
        outcome.problems.add (message);
        listener.problem (message);
    };

    for (const auto& path : paths)
    {
        const juce::File file (path);

        if (! file.exists())
            tell ("no such file or folder: " + file.getFullPathName());
        else if (! file.isDirectory() && ! ModuleFinder::isModule (file))
            tell ("not a VST3 module (a .vst3 bundle or file): " + file.getFullPathName());
    }

    // The logs hold what plug-ins printed, and the folder is pruned: it must be ours alone.
    const auto logs = logDirectory();

    if (const auto made = SafeFiles::makePrivateFolder (logs); made.failed())
    {
        outcome.hostFailure = juce::Result::fail ("the folder for scanner logs cannot be used: " + made.getErrorMessage());
        return outcome;
    }

    // Held until the job ends: a second job on the same cache waits here.
    auto useCache = options.cacheFile != juce::File();
    FileLock lock (options.cacheFile);

    if (useCache)
    {
        juce::String why;

        if (! lockCache (lock, cancellation, listener, why))
        {
            if (cancellation != nullptr && cancellation->isCancelled())
            {
                outcome.cancelled = true;
                return outcome;
            }

            tell (why + " (results are not being cached)");
            useCache = false;
        }
    }

    ScanCache cache (useCache ? options.cacheFile : juce::File(), scannerVersionOf (options.scannerExecutable));

    if (useCache)
        if (const auto loaded = cache.load(); loaded.failed())
            listener.notice (loaded.getErrorMessage());

    juce::StringArray toScan, notText;

    for (const auto& module : ModuleFinder::findModules (paths.isEmpty() ? ModuleFinder::defaultLocations() : paths, &notText))
    {
        // A module that was only read is loaded when all are to be loaded.
        const auto* cached = cache.find (module);
        const auto onlyRead = cached != nullptr && cached->source == ScanResult::Source::moduleInfo;

        if (! options.rescanAll && ! cache.needsScan (module, options.retryFailed) && ! (options.loadAll && onlyRead))
            outcome.results.push_back (*cached);
        else
            toScan.add (module);
    }

    outcome.fromCache = (int) outcome.results.size();
    orderLargestFirst (toScan);

    // Known without a scan, and so not cached: the name alone is the fault.
    for (const auto& module : notText)
    {
        ScanResult unnamed;
        unnamed.file = module;
        unnamed.status = ScanResult::Status::error;
        unnamed.reason = notTextReason;
        outcome.results.push_back (unnamed);
    }

    ScannerPool::Options poolOptions;
    poolOptions.numScanners = options.numScanners;
    poolOptions.session.executable = options.scannerExecutable;
    poolOptions.session.timeoutMs = options.timeoutMs;
    poolOptions.session.modulesPerScanner = options.modulesPerScanner;
    poolOptions.session.loadAll = options.loadAll;
    poolOptions.session.limits = options.limits;
    poolOptions.session.logDirectory = logs;

    // The pool stops when the caller cancels, and when the host fails.
    ScanCancellation stop;
    std::optional<ScanCancellation::Registration> passOn;

    if (cancellation != nullptr)
        passOn.emplace (cancellation->whenCancelled ([&stop] { stop.cancel(); }));

    // Results are stored and told on a thread of their own, so that no scanner waits for the
    // cache or the listener before it is given its next module.
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<ScanResult> queue;
    bool poolFinished = false, cacheFailureTold = false;
    int done = 0;

    const auto storeResults = [&]
    {
        for (;;)
        {
            std::unique_lock<std::mutex> l (queueLock);
            queued.wait (l, [&] { return ! queue.empty() || poolFinished; });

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
                const auto stored = cache.store (result);

                // Said once: the reason is the same for every module that follows.
                if (stored.failed() && ! cacheFailureTold)
                {
                    tell (stored.getErrorMessage() + " (results are not being cached)");
                    cacheFailureTold = true;
                }
            }

            outcome.results.push_back (result);
            listener.moduleFinished (result, ++done, toScan.size());
        }
    };

    std::thread writer;

    try
    {
        writer = std::thread (storeResults);
    }
    catch (const std::system_error& e)
    {
        outcome.hostFailure = juce::Result::fail ("could not start a thread to store the results: " + juce::String (e.what()));
        return outcome;
    }

    ScannerPool (poolOptions).run (toScan, &stop, [&] (const ScanResult& result)
    {
        {
            const std::lock_guard<std::mutex> l (queueLock);
            queue.push_back (result);
        }

        queued.notify_one();
    },
    [&] (const juce::String& file) { listener.moduleStarted (file); });

    {
        const std::lock_guard<std::mutex> l (queueLock);
        poolFinished = true;
    }

    queued.notify_one();
    writer.join();
    passOn.reset();

    outcome.cancelled = cancellation != nullptr && cancellation->isCancelled();
    outcome.notScanned = toScan.size() - done;

    std::sort (outcome.results.begin(), outcome.results.end(), [] (const ScanResult& a, const ScanResult& b) { return a.file < b.file; });

    if (useCache && ! cacheFailureTold)
        if (const auto compacted = cache.compact(); compacted.failed())
            tell (compacted.getErrorMessage());

    pruneScannerLogs (logs, outcome.results);
    writeReports (outcome, listener);
    return outcome;
}

void ScanJob::writeReports (Outcome& outcome, Listener& listener) const
{
    const auto tell = [&] (const juce::Result& written)
    {
        if (written.failed())
        {
            outcome.problems.add (written.getErrorMessage());
            listener.problem (written.getErrorMessage());
        }
    };

    if (options.xmlReport != juce::File())
    {
        const auto xml = ScanReport::createPluginListXml (outcome.results);
        tell (xml != nullptr ? ScanReport::writeAtomically (options.xmlReport, xml->toString())
                             : juce::Result::fail ("could not build the plug-in list for " + options.xmlReport.getFullPathName()));
    }

    if (options.jsonReport != juce::File())
        tell (ScanReport::writeAtomically (options.jsonReport, juce::JSON::toString (ScanReport::createJsonReport (outcome.results))));
}

void ScanJob::pruneScannerLogs (const juce::File& logDirectory, const std::vector<ScanResult>& results)
{
    // The logs that this scan's results point to stay (cached failures included), and so does
    // every folder that a scanner or a stand-in, of this run or another, still uses; every
    // other scanner's folder goes, so the folder does not grow with every run.
    std::set<juce::File> referenced;

    for (const auto& r : results)
        if (const auto log = r.getLeftBehindLog(); log != juce::File())
            referenced.insert (log.getParentDirectory());

    ScannerFolder::pruneUnused (logDirectory, referenced, maxPrunedPerRun);
}
