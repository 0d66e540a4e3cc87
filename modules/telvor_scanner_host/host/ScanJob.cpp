#include "ScanJob.h"

#include "ModuleFinder.h"
#include "ScanCache.h"
#include "ScanReport.h"
#include "ScannerPool.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace
{
    // A rebuilt scanner may see a module differently, so the scanner's build is part of every
    // cache key.
    juce::String scannerVersionOf (const juce::File& executable)
    {
        return "scanner/" + juce::String (executable.getSize()) + "/" + juce::String (executable.getLastModificationTime().toMilliseconds());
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
                                             : juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("telvor-scanner-logs");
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

    const auto useCache = options.cacheFile != juce::File();
    ScanCache cache (options.cacheFile, scannerVersionOf (options.scannerExecutable));

    if (useCache)
        if (const auto loaded = cache.load(); loaded.failed())
            listener.notice (loaded.getErrorMessage());

    juce::StringArray toScan;

    for (const auto& module : ModuleFinder::findModules (paths.isEmpty() ? ModuleFinder::defaultLocations() : paths))
    {
        if (! options.rescanAll && ! cache.needsScan (module, options.retryFailed))
            outcome.results.push_back (*cache.find (module));
        else
            toScan.add (module);
    }

    outcome.fromCache = (int) outcome.results.size();
    orderLargestFirst (toScan);

    ScannerPool::Options poolOptions;
    poolOptions.numScanners = options.numScanners;
    poolOptions.session.executable = options.scannerExecutable;
    poolOptions.session.timeoutMs = options.timeoutMs;
    poolOptions.session.modulesPerScanner = options.modulesPerScanner;
    poolOptions.session.logDirectory = logDirectory();

    if (const auto made = poolOptions.session.logDirectory.createDirectory(); made.failed())
        tell ("could not create the folder for scanner logs " + poolOptions.session.logDirectory.getFullPathName()
              + ": " + made.getErrorMessage());

    // Results are stored and told on a thread of their own, so that no scanner waits for the
    // cache or the listener before it is given its next module.
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<ScanResult> queue;
    bool poolFinished = false, cacheFailureTold = false;
    int done = 0;

    std::thread writer ([&]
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
    });

    ScannerPool (poolOptions).run (toScan, cancellation, [&] (const ScanResult& result)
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

    outcome.cancelled = cancellation != nullptr && cancellation->isCancelled();
    outcome.notScanned = toScan.size() - done;

    std::sort (outcome.results.begin(), outcome.results.end(), [] (const ScanResult& a, const ScanResult& b) { return a.file < b.file; });

    if (useCache && ! cacheFailureTold)
        if (const auto compacted = cache.compact(); compacted.failed())
            tell (compacted.getErrorMessage());

    pruneScannerLogs (poolOptions.session.logDirectory, outcome.results);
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
    // The logs that this scan's results point to stay (cached failures included); every other
    // scanner's folder goes, so the folder does not grow with every run.
    juce::StringArray referenced;

    for (const auto& r : results)
        if (const auto log = r.getLeftBehindLog(); log != juce::File())
            referenced.add (log.getParentDirectory().getFullPathName());

    for (const auto& folder : logDirectory.findChildFiles (juce::File::findDirectories, false, "scanner-*"))
        if (! referenced.contains (folder.getFullPathName()))
            folder.deleteRecursively();
}
