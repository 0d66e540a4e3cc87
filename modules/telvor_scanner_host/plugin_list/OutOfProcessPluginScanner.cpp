#include "OutOfProcessPluginScanner.h"

#include "ListDelivery.h"
#include "ListWriteSpacing.h"
#include "ScanOutcomes.h"
#include "ScanThreads.h"
#include "ScanWindowWatch.h"
#include "../boundary/SafeFiles.h"

#include <atomic>
#include <mutex>

namespace telvor
{

namespace
{
    constexpr int pollMs = 20;
}

//==============================================================================
// What the scans share with the scanner, and what outlives it until its last scan has ended.
struct OutOfProcessPluginScanner::Shared
{
    using Scan = detail::ScanThreads::Scan;

    explicit Shared (const Options& o)  : options (o)
    {
        options.scanners = o.scanners.withLogDirectoryBeside();

        // A scan that is killed as the list goes tells the host that its window is gone: the
        // host is called no more once the list is going. The flag outlives this state, as the
        // scanners that hold the options may.
        if (const auto told = o.scanners.onWaitingForUser)
            options.scanners.onWaitingForUser = [told, c = closing] (const juce::String& module, double seconds, bool open)
            {
                if (! *c)
                    told (module, seconds, open);
            };

        if (options.knownPluginList != nullptr)
            delivery = std::make_shared<detail::ListDelivery> (*options.knownPluginList);
    }

    void hostFailed (const juce::String& reason)
    {
        {
            const std::lock_guard<std::mutex> l (lock);

            if (hostFailure.failed())
                return;

            hostFailure = juce::Result::fail (reason);
        }

        if (options.onHostFailure && ! *closing)
            options.onHostFailure (juce::Result::fail (reason));
    }

    void record (const ScanResult& result)
    {
        const auto shown = outcomes.record (result);

        if (options.onOutcome && ! *closing)
            options.onOutcome (shown);
    }

    // A scan that nobody waited for has ended, on its own thread: its result goes to the list.
    void detachedScanEnded (const std::shared_ptr<Scan>& scan)
    {
        ScanResult result;
        bool replacesEntries = false;

        {
            const std::lock_guard<std::mutex> s (scan->lock);
            result = scan->result;
            replacesEntries = scan->replacesEntries;
        }

        if (result.status == ScanResult::Status::notScanned)
            hostFailed (result.reason);
        else if (! *closing)
            record (result);

        // It counts as in the background until its result is in the list, so that a host that
        // waits for none to be left finds the list complete.
        if (*closing || delivery == nullptr || ! (result.succeeded() || result.failed()))
        {
            threads->backgroundEnded();
            return;
        }

        delivery->post ({ scan->file, scan->modified, scan->sequence, replacesEntries, result },
                        [t = threads] { t->backgroundEnded(); });
    }

    enum class Waited { finished, abandoned, wentOn };

    // Waits for the scan of a file that a list's thread asked for: until it has finished, or
    // the list's scan ends and it goes on without the thread, or it is abandoned.
    Waited waitForScan (const std::shared_ptr<Scan>& scan, const std::function<bool()>& shouldExit)
    {
        // shouldExit() answers for the thread-pool job that runs this call, so it is asked here.
        // PluginListComponent also raises it at the normal end of a scan, as soon as one of its
        // threads runs out of files, while the others still have one in hand: given the list,
        // that file goes on without this thread; without it, a short grace lets it finish.
        const auto canGoOn = options.knownPluginList != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr;
        std::optional<double> exitAskedAt;
        std::optional<detail::ScanWindowWatch> window;
        bool abandoned = false;

        if (options.abandonWhenScanWindowCloses && juce::ThreadPoolJob::getCurrentThreadPoolJob() != nullptr)
            window.emplace();

        for (;;)
        {
            {
                std::unique_lock<std::mutex> l (scan->lock);

                if (scan->changed.wait_for (l, std::chrono::milliseconds (pollMs), [&] { return scan->finished; }))
                    return abandoned ? Waited::abandoned : Waited::finished;
            }

            // A user who cancels wants no file finished first.
            if (window.has_value() && window->windowClosed())
            {
                abandoned = true;
                scan->held->getCancellation().cancel();
            }

            if (! exitAskedAt.has_value() && shouldExit())
                exitAskedAt = juce::Time::getMillisecondCounterHiRes();

            if (! exitAskedAt.has_value() || abandoned)
                continue;

            if (canGoOn)
            {
                if (threads->letGo (scan))
                    return Waited::wentOn;
            }
            else if (juce::Time::getMillisecondCounterHiRes() - *exitAskedAt >= options.abandonGraceMs)
            {
                abandoned = true;
                scan->held->getCancellation().cancel();
            }
        }
    }

    // What a finished scan gives the list's thread, and the outcome the host hears of.
    bool handOver (const std::shared_ptr<Scan>& scan, juce::OwnedArray<juce::PluginDescription>& result)
    {
        ScanResult scanned;
        bool deliverToo = false;

        {
            const std::lock_guard<std::mutex> s (scan->lock);
            scanned = scan->result;
            deliverToo = scan->deliverToo;
        }

        threads->taken (scan);

        // A file that the host could not examine is neither listed nor blacklisted, nor one that
        // the user skipped.
        if (scanned.status == ScanResult::Status::notScanned)
        {
            hostFailed (scanned.reason);
            return true;
        }

        record (scanned);

        if (scanned.status == ScanResult::Status::skipped)
            return true;

        // What this returns goes into the list now: a result of an earlier scan of the file that
        // is still on its way there is dropped. One that was asked for again meanwhile goes in as
        // that asks, too.
        if (delivery != nullptr)
        {
            delivery->applied (scan->file, scan->sequence);

            if (deliverToo)
                delivery->post ({ scan->file, scan->modified, scan->sequence, true, scanned }, {});
        }

        if (! scanned.succeeded())
            return false;

        for (const auto& description : detail::ListDelivery::describe (scanned, scan->modified, options.knownPluginList))
            result.add (new juce::PluginDescription (description));

        return true;
    }

    Options options;
    std::shared_ptr<detail::ScanThreads> threads;
    std::shared_ptr<detail::ListDelivery> delivery;
    detail::ScanOutcomes outcomes;
    const std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>> (false);

    mutable std::mutex lock;
    juce::Result hostFailure = juce::Result::ok();
    bool scanEnded = false;
};

//==============================================================================
OutOfProcessPluginScanner::OutOfProcessPluginScanner()  : OutOfProcessPluginScanner (Options()) {}

OutOfProcessPluginScanner::OutOfProcessPluginScanner (const Options& o)  : shared (std::make_shared<Shared> (o))
{
    const auto maxScans = o.maxScansAtOnce > 0 ? o.maxScansAtOnce : juce::SystemStats::getNumCpus();

    // The scans' threads hold the shared state only while it is there: what ends after the
    // scanner is gone hands nothing on.
    shared->threads = std::make_shared<detail::ScanThreads> (shared->options.scanners, maxScans,
        [weak = std::weak_ptr<Shared> (shared)] (const std::shared_ptr<Shared::Scan>& scan)
        {
            if (const auto s = weak.lock())
                s->detachedScanEnded (scan);
        });
}

OutOfProcessPluginScanner& OutOfProcessPluginScanner::installIn (juce::KnownPluginList& list, Options o)
{
    o.knownPluginList = &list;
    auto scanner = std::make_unique<OutOfProcessPluginScanner> (o);
    auto& installed = *scanner;
    list.setCustomScanner (std::move (scanner));
    return installed;
}

OutOfProcessPluginScanner& OutOfProcessPluginScanner::installIn (juce::KnownPluginList& list)
{
    return installIn (list, Options());
}

OutOfProcessPluginScanner::~OutOfProcessPluginScanner()
{
    // From here on nothing touches the list, and the host is not called: the list is going,
    // and with it whatever the host's callbacks would reach.
    if (shared->delivery != nullptr)
        shared->delivery->listGone();

    *shared->closing = true;
    shared->threads->close (closingWaitMs);
}

bool OutOfProcessPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                    juce::OwnedArray<juce::PluginDescription>& result,
                                                    const juce::String& fileOrIdentifier)
{
    const auto described = findTypes (format, result, fileOrIdentifier);

    // Right after this returns, the framework blacklists a file that failed, and adds one that
    // gave no plug-in to its directory scanner's failed files, both without a lock; and
    // PluginListComponent stops all its threads at once, so that files that go on in the
    // background, or were skipped, would come back together.
    if (! described || result.isEmpty())
        detail::ListWriteSpacing::awaitTurn();

    return described;
}

bool OutOfProcessPluginScanner::findTypes (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                                           const juce::String& fileOrIdentifier)
{
    // Our scanner knows VST3 and CLAP; any other format is examined as the list would without us.
    if (! ModuleFormat::named (format.getName()).has_value())
    {
        format.findAllTypesForFile (result, fileOrIdentifier);
        return true;
    }

    const auto& options = shared->options;

    {
        // The first file of a new scan: what the last one said about the host is forgotten.
        const std::lock_guard<std::mutex> l (shared->lock);

        if (shared->scanEnded)
            shared->hostFailure = juce::Result::ok();

        shared->scanEnded = false;
    }

    if (options.scanners.rules.isSkipped (fileOrIdentifier))
    {
        shared->record (ScanResult::skippedModule (fileOrIdentifier, ScanResult::onSkipListText));
        return true;
    }

    // The logs hold what plug-ins printed: they go nowhere that someone else could read or
    // lay traps in.
    if (const auto logs = detail::SafeFiles::makePrivateFolder (options.scanners.logDirectory); logs.failed())
    {
        shared->hostFailed ("the folder for scanner logs cannot be used: " + logs.getErrorMessage());
        return true;
    }

    // A file that went on after an earlier scan ended is taken back, not scanned twice.
    auto failure = juce::Result::ok();
    const auto scan = shared->threads->scanForCaller (fileOrIdentifier, failure);

    if (scan == nullptr)
    {
        if (failure.failed())
            shared->hostFailed (failure.getErrorMessage());

        return true;
    }

    switch (shared->waitForScan (scan, [this] { return shouldExit(); }))
    {
        case Shared::Waited::wentOn:      return true;
        case Shared::Waited::abandoned:   shared->threads->taken (scan); return true;
        case Shared::Waited::finished:    break;
    }

    return shared->handOver (scan, result);
}

juce::Result OutOfProcessPluginScanner::scanAgain (const juce::StringArray& files)
{
    if (shared->options.knownPluginList == nullptr)
        return juce::Result::fail ("scanning again needs the list to put the results in (Options::knownPluginList)");

    if (const auto logs = detail::SafeFiles::makePrivateFolder (shared->options.scanners.logDirectory); logs.failed())
        return juce::Result::fail ("the folder for scanner logs cannot be used: " + logs.getErrorMessage());

    shared->threads->scanAgain (files);
    return juce::Result::ok();
}

juce::Result OutOfProcessPluginScanner::getHostFailure() const
{
    const std::lock_guard<std::mutex> l (shared->lock);
    return shared->hostFailure;
}

void OutOfProcessPluginScanner::scanFinished()
{
    {
        const std::lock_guard<std::mutex> l (shared->lock);
        shared->scanEnded = true;
    }

    shared->threads->listScanEnded();
}

std::vector<ScanResult> OutOfProcessPluginScanner::getOutcomes() const
{
    return shared->outcomes.getAll();
}

std::optional<ScanResult> OutOfProcessPluginScanner::getOutcome (const juce::String& file) const
{
    return shared->outcomes.get (file);
}

std::unique_ptr<juce::XmlElement> OutOfProcessPluginScanner::createOutcomesXml() const
{
    return shared->outcomes.toXml();
}

void OutOfProcessPluginScanner::restoreOutcomesFromXml (const juce::XmlElement& xml)
{
    shared->outcomes.restore (xml);
}

juce::StringArray OutOfProcessPluginScanner::getFilesInHand() const
{
    return shared->threads->getFilesInHand();
}

bool OutOfProcessPluginScanner::skip (const juce::String& file)
{
    return shared->threads->skip (file);
}

int OutOfProcessPluginScanner::getNumScansInBackground() const
{
    return shared->threads->getNumInBackground();
}

} // namespace telvor
