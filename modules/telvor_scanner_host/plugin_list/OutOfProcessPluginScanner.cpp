#include "OutOfProcessPluginScanner.h"

#include "ScanWindowWatch.h"
#include "../boundary/DisplayText.h"
#include "../boundary/SafeFiles.h"
#include "../session/ModulesInHand.h"
#include "../session/ScannerSession.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace telvor
{

namespace
{
    constexpr int pollMs = 20;

    // Far longer than the framework takes from our return to its unlocked add (see
    // findPluginTypesFor()), and short beside a scan.
    constexpr double emptyReturnSpacingMs = 50.0;

    // What is kept of a file's outcome for a host to show: a few dozen lines of diagnosis, and
    // as many outcomes as a large plug-in folder has modules.
    constexpr int diagnosisLinesKept = 40;
    constexpr int maxOutcomesRestored = 100000;

    constexpr auto outcomesTag = "TELVORSCANOUTCOMES";
    constexpr auto outcomeTag = "OUTCOME";

    // An outcome as a host may show it: what came from a scanner or a plug-in is escaped and
    // bounded (DisplayText).
    ScanResult displayable (ScanResult r)
    {
        using detail::DisplayText;
        r.reason = DisplayText::safe (r.reason, DisplayText::reasonCharacters);
        r.scanner = DisplayText::safePath (r.scanner);

        juce::StringArray lines;

        for (const auto& line : juce::StringArray::fromLines (r.diagnosis))
            if (lines.size() < diagnosisLinesKept)
                lines.add (DisplayText::safe (line));

        r.diagnosis = lines.joinIntoString ("\n");
        return r;
    }

    bool isStatusName (const juce::String& name)
    {
        return ScanResult::statusName (ScanResult::statusFromName (name)) == name;
    }

    ScannerOptions withDefaultLogDirectory (ScannerOptions o)
    {
        if (o.logDirectory == juce::File())
            o.logDirectory = ScannerOptions::defaultLogDirectory();

        return o;
    }
}

//==============================================================================
// One file's scan, run on a thread of its own; the thread that asked for it waits, or lets it
// go on without it (detached), and then the scan delivers its result to the list itself.
struct OutOfProcessPluginScanner::Scan
{
    juce::String file;
    juce::Time modified;
    bool replacesEntries = false;
    std::unique_ptr<detail::ScannerSession> session;
    std::unique_ptr<detail::ModulesInHand::Held> held;

    std::mutex lock;
    std::condition_variable changed;
    ScanResult result;
    bool finished = false, detached = false;
};

//==============================================================================
// What the scans share with the scanner, and what outlives it until its last scan has ended
// and its last delivery has been dropped.
struct OutOfProcessPluginScanner::Shared
{
    explicit Shared (const Options& o)  : options (o)
    {
        options.scanners = withDefaultLogDirectory (o.scanners);
    }

    std::unique_ptr<detail::ScannerSession> borrowSession()
    {
        {
            const std::lock_guard<std::mutex> l (lock);

            if (! idle.empty())
            {
                auto session = std::move (idle.back());
                idle.pop_back();
                return session;
            }
        }

        return std::make_unique<detail::ScannerSession> (options.scanners);
    }

    void giveBack (std::unique_ptr<detail::ScannerSession> session)
    {
        const std::lock_guard<std::mutex> l (lock);

        if (! closing)
            idle.push_back (std::move (session));
    }

    void hostFailed (const juce::String& reason)
    {
        {
            const std::lock_guard<std::mutex> l (lock);

            if (hostFailure.failed())
                return;

            hostFailure = juce::Result::fail (reason);
        }

        if (options.onHostFailure)
            options.onHostFailure (juce::Result::fail (reason));
    }

    void record (const ScanResult& result)
    {
        const auto shown = displayable (result);

        {
            const std::lock_guard<std::mutex> l (lock);
            outcomes[shown.file] = shown;
        }

        if (options.onOutcome)
            options.onOutcome (shown);
    }

    // The descriptions as the list keeps them: with the times the list checks, and the
    // deprecatedUid of an entry it has for the same plug-in.
    juce::Array<juce::PluginDescription> described (const ScanResult& scanned, juce::Time modified) const
    {
        const auto now = juce::Time::getCurrentTime();
        const auto* list = options.knownPluginList;
        const auto listed = list != nullptr ? list->getTypes() : juce::Array<juce::PluginDescription>();
        juce::Array<juce::PluginDescription> result;

        for (auto description : scanned.plugins)
        {
            description.lastFileModTime = modified;
            description.lastInfoUpdateTime = now;

            if (description.deprecatedUid == 0)
                for (const auto& entry : listed)
                    if (entry.fileOrIdentifier == description.fileOrIdentifier && entry.uniqueId == description.uniqueId)
                        description.deprecatedUid = entry.deprecatedUid;

            result.add (description);
        }

        return result;
    }

    // On the message thread, where the list is used and destroyed.
    void deliver (const Scan& scan)
    {
        const std::lock_guard<std::mutex> l (deliveryLock);
        auto* list = options.knownPluginList;

        if (! listAlive || list == nullptr)
            return;

        const auto& result = scan.result;

        if (result.succeeded())
        {
            if (scan.replacesEntries)
                for (const auto& entry : list->getTypes())
                    if (entry.fileOrIdentifier == scan.file)
                        list->removeType (entry);

            list->removeFromBlacklist (scan.file);

            for (const auto& description : described (result, scan.modified))
                list->addType (description);
        }
        else if (result.failed())
        {
            list->addToBlacklist (scan.file);
        }
    }

    // A scan that the asking thread let go of has ended, on its own thread.
    static void finishInBackground (std::shared_ptr<Shared> shared, std::shared_ptr<Scan> scan)
    {
        {
            const std::lock_guard<std::mutex> l (shared->lock);

            if (const auto found = shared->detachedScans.find (scan->file); found != shared->detachedScans.end() && found->second == scan)
                shared->detachedScans.erase (found);
        }

        // Quits its scanner in order: the list's scan that lent it has ended.
        scan->session.reset();

        const auto& result = scan->result;

        // Killed as the scanner was destroyed: nothing is known about the file.
        if (shared->closingDown.isCancelled())
        {
            shared->backgroundScanEnded();
            return;
        }

        if (result.status == ScanResult::Status::notScanned)
        {
            shared->hostFailed (result.reason);
            shared->backgroundScanEnded();
            return;
        }

        shared->record (result);

        // It counts as in the background until its result is in the list, so that a host that
        // waits for none to be left finds the list complete.
        if (! (result.succeeded() || result.failed())
             || ! juce::MessageManager::callAsync ([shared, scan] { shared->deliver (*scan); shared->backgroundScanEnded(); }))
            shared->backgroundScanEnded();
    }

    void backgroundScanEnded()
    {
        const std::lock_guard<std::mutex> l (lock);
        --inBackground;
    }

    // The thread of one scan.
    static void run (std::shared_ptr<Shared> shared, std::shared_ptr<Scan> scan)
    {
        auto result = scan->session->scan (scan->file, &scan->held->getCancellation());

        if (scan->held->wasSkipped() && ! result.succeeded())
            result = ScanResult::skippedModule (scan->file, ScanResult::skippedNowText);

        bool detached = false;

        {
            const std::lock_guard<std::mutex> l (scan->lock);
            scan->result = result;
            scan->finished = true;
            detached = scan->detached;
        }

        scan->changed.notify_all();

        // The module is no longer in hand once its result is where it goes; the thread that
        // waits for it lets go of it itself.
        if (detached)
        {
            finishInBackground (shared, scan);
            scan->held.reset();
        }

        {
            const std::lock_guard<std::mutex> l (shared->lock);
            --shared->workers;
        }

        shared->workersChanged.notify_all();
    }

    juce::Result start (std::shared_ptr<Shared> self, std::shared_ptr<Scan> scan)
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            ++workers;
        }

        try
        {
            std::thread ([self, scan] { run (self, scan); }).detach();
            return juce::Result::ok();
        }
        catch (const std::system_error& e)
        {
            {
                const std::lock_guard<std::mutex> l (lock);
                --workers;
            }

            return juce::Result::fail ("could not start a thread to scan " + scan->file + ": " + juce::String (e.what()));
        }
    }

    Options options;

    mutable std::mutex lock;
    std::condition_variable workersChanged;
    std::vector<std::unique_ptr<detail::ScannerSession>> idle;
    juce::Result hostFailure = juce::Result::ok();
    bool scanEnded = false, closing = false;
    int workers = 0, inBackground = 0;
    std::map<juce::String, ScanResult> outcomes;
    std::map<juce::String, std::shared_ptr<Scan>> detachedScans;

    detail::ModulesInHand inHand;
    ScanCancellation closingDown;

    std::mutex deliveryLock;
    bool listAlive = true;
};

//==============================================================================
OutOfProcessPluginScanner::OutOfProcessPluginScanner()  : OutOfProcessPluginScanner (Options()) {}

OutOfProcessPluginScanner::OutOfProcessPluginScanner (const Options& o)  : shared (std::make_shared<Shared> (o)) {}

OutOfProcessPluginScanner::~OutOfProcessPluginScanner()
{
    {
        const std::lock_guard<std::mutex> l (shared->deliveryLock);
        shared->listAlive = false;
    }

    {
        const std::lock_guard<std::mutex> l (shared->lock);
        shared->closing = true;
    }

    // Every scan's token hangs on this one: their scanners die at once.
    shared->closingDown.cancel();

    std::vector<std::unique_ptr<detail::ScannerSession>> finished;

    {
        std::unique_lock<std::mutex> l (shared->lock);
        shared->workersChanged.wait (l, [this] { return shared->workers == 0; });
        finished.swap (shared->idle);
    }
}

bool OutOfProcessPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                    juce::OwnedArray<juce::PluginDescription>& result,
                                                    const juce::String& fileOrIdentifier)
{
    const auto described = findTypes (format, result, fileOrIdentifier);

    // The framework's PluginDirectoryScanner, right after this returns, adds a file that gave
    // no plug-in and is not blacklisted to a list of failed files without a lock, and
    // PluginListComponent stops all its threads at once: files that go on in the background,
    // or were skipped, would come back together. Such returns are spaced apart.
    if (described && result.isEmpty())
    {
        static std::mutex spacing;
        static double lastReturnMs = 0;
        const std::lock_guard<std::mutex> l (spacing);
        const auto sinceLast = juce::Time::getMillisecondCounterHiRes() - lastReturnMs;

        if (sinceLast < emptyReturnSpacingMs)
            juce::Thread::sleep (juce::roundToInt (emptyReturnSpacingMs - sinceLast));

        lastReturnMs = juce::Time::getMillisecondCounterHiRes();
    }

    return described;
}

bool OutOfProcessPluginScanner::findTypes (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                                           const juce::String& fileOrIdentifier)
{
    // Our scanner knows VST3 and CLAP; any other format is examined as the list would without us.
    if (format.getName() != Vst3Bundle::formatName && format.getName() != ClapModule::formatName)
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

    // A file that went on after an earlier scan ended is taken back, not scanned twice.
    std::shared_ptr<Scan> scan;

    {
        const std::lock_guard<std::mutex> l (shared->lock);

        if (const auto found = shared->detachedScans.find (fileOrIdentifier); found != shared->detachedScans.end())
        {
            const std::lock_guard<std::mutex> s (found->second->lock);

            // One that has ended delivers its result itself.
            if (found->second->finished)
                return true;

            scan = found->second;
            scan->detached = false;
            shared->detachedScans.erase (found);
            --shared->inBackground;
        }
    }

    if (scan == nullptr)
    {
        // The logs hold what plug-ins printed: they go nowhere that someone else could read or
        // lay traps in.
        if (const auto logs = detail::SafeFiles::makePrivateFolder (options.scanners.logDirectory); logs.failed())
        {
            shared->hostFailed ("the folder for scanner logs cannot be used: " + logs.getErrorMessage());
            return true;
        }

        scan = std::make_shared<Scan>();
        scan->file = fileOrIdentifier;
        // Taken before the scan, so that a file changed while it is scanned is scanned again next time.
        scan->modified = juce::File (fileOrIdentifier).getLastModificationTime();
        scan->session = shared->borrowSession();
        scan->held = shared->inHand.hold (fileOrIdentifier, &shared->closingDown);

        if (const auto started = shared->start (shared, scan); started.failed())
        {
            shared->giveBack (std::move (scan->session));
            shared->hostFailed (started.getErrorMessage());
            return true;
        }
    }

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
                break;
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
            const std::lock_guard<std::mutex> l (shared->lock);
            const std::lock_guard<std::mutex> s (scan->lock);

            if (! scan->finished)
            {
                scan->detached = true;
                shared->detachedScans[scan->file] = scan;
                ++shared->inBackground;
                return true;
            }
        }
        else if (juce::Time::getMillisecondCounterHiRes() - *exitAskedAt >= options.abandonGraceMs)
        {
            abandoned = true;
            scan->held->getCancellation().cancel();
        }
    }

    const auto scanned = scan->result;
    scan->held.reset();
    shared->giveBack (std::move (scan->session));

    // An abandoned file is neither listed nor blacklisted: it was not examined. Nor is one that
    // the host could not examine, or the user skipped.
    if (abandoned)
        return true;

    if (scanned.status == ScanResult::Status::notScanned)
    {
        shared->hostFailed (scanned.reason);
        return true;
    }

    shared->record (scanned);

    if (scanned.status == ScanResult::Status::skipped)
        return true;

    if (! scanned.succeeded())
        return false;

    for (const auto& description : shared->described (scanned, scan->modified))
        result.add (new juce::PluginDescription (description));

    return true;
}

juce::Result OutOfProcessPluginScanner::scanAgain (const juce::StringArray& files)
{
    if (shared->options.knownPluginList == nullptr)
        return juce::Result::fail ("scanning again needs the list to put the results in (Options::knownPluginList)");

    if (const auto logs = detail::SafeFiles::makePrivateFolder (shared->options.scanners.logDirectory); logs.failed())
        return juce::Result::fail ("the folder for scanner logs cannot be used: " + logs.getErrorMessage());

    for (const auto& file : files)
    {
        auto scan = std::make_shared<Scan>();
        scan->file = file;
        scan->modified = juce::File (file).getLastModificationTime();
        scan->replacesEntries = true;
        scan->detached = true;
        scan->session = std::make_unique<detail::ScannerSession> (shared->options.scanners);
        scan->held = shared->inHand.hold (file, &shared->closingDown);

        {
            const std::lock_guard<std::mutex> l (shared->lock);
            ++shared->inBackground;
        }

        if (const auto started = shared->start (shared, scan); started.failed())
        {
            const std::lock_guard<std::mutex> l (shared->lock);
            --shared->inBackground;
            return started;
        }
    }

    return juce::Result::ok();
}

juce::Result OutOfProcessPluginScanner::getHostFailure() const
{
    const std::lock_guard<std::mutex> l (shared->lock);
    return shared->hostFailure;
}

void OutOfProcessPluginScanner::scanFinished()
{
    std::vector<std::unique_ptr<detail::ScannerSession>> finished;

    {
        const std::lock_guard<std::mutex> l (shared->lock);
        finished.swap (shared->idle);
        shared->scanEnded = true;
    }
}

std::vector<ScanResult> OutOfProcessPluginScanner::getOutcomes() const
{
    const std::lock_guard<std::mutex> l (shared->lock);
    std::vector<ScanResult> result;

    for (const auto& [file, outcome] : shared->outcomes)
        result.push_back (outcome);

    return result;
}

std::optional<ScanResult> OutOfProcessPluginScanner::getOutcome (const juce::String& file) const
{
    const std::lock_guard<std::mutex> l (shared->lock);

    if (const auto found = shared->outcomes.find (file); found != shared->outcomes.end())
        return found->second;

    return std::nullopt;
}

std::unique_ptr<juce::XmlElement> OutOfProcessPluginScanner::createOutcomesXml() const
{
    auto xml = std::make_unique<juce::XmlElement> (outcomesTag);

    for (const auto& r : getOutcomes())
    {
        auto* e = xml->createNewChildElement (outcomeTag);
        e->setAttribute ("file", r.file);
        e->setAttribute ("status", ScanResult::statusName (r.status));
        e->setAttribute ("reason", r.reason);
        e->setAttribute ("diagnosis", r.diagnosis);
        e->setAttribute ("scanner", r.scanner);
        e->setAttribute ("seconds", r.seconds);
        e->setAttribute ("attempts", r.attempts);
        e->setAttribute ("secondsWaitingForUser", r.secondsWaitingForUser);
        e->setAttribute ("leftBehindLog", r.leftBehindLog != juce::File() ? r.leftBehindLog.getFullPathName() : juce::String());
    }

    return xml;
}

void OutOfProcessPluginScanner::restoreOutcomesFromXml (const juce::XmlElement& xml)
{
    std::map<juce::String, ScanResult> restored;

    if (xml.hasTagName (outcomesTag))
    {
        for (auto* e : xml.getChildWithTagNameIterator (outcomeTag))
        {
            if ((int) restored.size() >= maxOutcomesRestored)
                break;

            const auto status = e->getStringAttribute ("status");

            if (e->getStringAttribute ("file").isEmpty() || ! isStatusName (status))
                continue;

            ScanResult r;
            r.file = e->getStringAttribute ("file");
            r.status = ScanResult::statusFromName (status);
            r.reason = e->getStringAttribute ("reason");
            r.diagnosis = e->getStringAttribute ("diagnosis");
            r.scanner = e->getStringAttribute ("scanner");
            r.seconds = e->getDoubleAttribute ("seconds");
            r.attempts = e->getIntAttribute ("attempts");
            r.secondsWaitingForUser = e->getDoubleAttribute ("secondsWaitingForUser");

            if (const auto log = e->getStringAttribute ("leftBehindLog"); juce::File::isAbsolutePath (log))
                r.leftBehindLog = juce::File (log);

            restored[r.file] = displayable (r);
        }
    }

    const std::lock_guard<std::mutex> l (shared->lock);
    shared->outcomes.swap (restored);
}

juce::StringArray OutOfProcessPluginScanner::getFilesInHand() const
{
    return shared->inHand.list();
}

bool OutOfProcessPluginScanner::skip (const juce::String& file)
{
    return shared->inHand.skip (file);
}

int OutOfProcessPluginScanner::getNumScansInBackground() const
{
    const std::lock_guard<std::mutex> l (shared->lock);
    return shared->inBackground;
}

} // namespace telvor
