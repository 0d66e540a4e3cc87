/*
 * Runs scans on detached threads and moves each scan between a waiting caller, the background and
 * the queue. A caller gets its scan from scanForCaller(), and ends with letGo(), or with taken()
 * once the scan has finished. When a scan ends, run() hands a detached result to the callback and
 * goes on with the queue, but leaves any other to its caller. One mutex guards the object's
 * containers and counters, and another each scan's flags; where both are held, the object's is
 * locked first, and that order must be kept to avoid a deadlock.
 */
#include "ScanThreads.h"

#include <algorithm>
#include <thread>

namespace telvor::detail
{

// The limit is at least 1, since with 0 no queued file would ever start.
ScanThreads::ScanThreads (const ScannerOptions& o, int m, ScanEnded ended)
    : options (o), maxScans (juce::jmax (1, m)), onDetachedScanEnded (std::move (ended))
{
}

ScanThreads::~ScanThreads() = default;

// Call with the lock held, in the same locked step that found the file free: its entry in inFlight
// is what stops a second scan. A file is queued or in flight, not both.
std::shared_ptr<ScanThreads::Scan> ScanThreads::newScan (const juce::String& file)
{
    auto scan = std::make_shared<Scan>();
    scan->file = file;
    scan->sequence = ++scansBegun;
    inFlight[file] = scan;
    return scan;
}

std::shared_ptr<ScanThreads::Scan> ScanThreads::scanForCaller (const juce::String& file, juce::Result& failure)
{
    failure = juce::Result::ok();

    // Taken before the scan, so that a file changed while it is scanned is scanned again next time.
    const auto modified = juce::File (file).getLastModificationTime();
    std::shared_ptr<Scan> scan;

    {
        const std::lock_guard<std::mutex> l (lock);
        // Set ahead of the early returns; from here until listScanEnded(), giveBack() keeps
        // scanners for reuse.
        listScanning = true;

        if (closing)
            return nullptr;

        if (const auto found = inFlight.find (file); found != inFlight.end())
        {
            const std::lock_guard<std::mutex> s (found->second->lock);

            if (found->second->finished || ! found->second->detached)
                return nullptr;

            found->second->detached = false;
            // With a caller waiting, the scan is no longer background work; letGo() would count it
            // again.
            --inBackground;
            return found->second;
        }

        const auto wasQueued = std::find (queued.begin(), queued.end(), file);
        // Worked out before the erase, which invalidates the iterator.
        const auto askedAgain = wasQueued != queued.end();

        if (askedAgain)
        {
            queued.erase (wasQueued);
            --inBackground;
        }

        scan = newScan (file);
        scan->modified = modified;
        // The queued request is merged into this scan, so its result has to serve both the caller
        // and the request.
        scan->replacesEntries = scan->deliverToo = askedAgain;
    }

    // Called with the lock released, as both functions take that mutex themselves and it is not
    // recursive.
    failure = start (scan, borrowSession());
    return failure.wasOk() ? scan : nullptr;
}

bool ScanThreads::letGo (const std::shared_ptr<Scan>& scan)
{
    const std::lock_guard<std::mutex> l (lock);
    const std::lock_guard<std::mutex> s (scan->lock);

    // run() sets finished and reads detached under this same lock, so either it sees the scan
    // detached and hands it on, or the caller learns here that the result is its own to take.
    if (scan->finished)
        return false;

    scan->detached = true;
    ++inBackground;
    return true;
}

void ScanThreads::taken (const std::shared_ptr<Scan>& scan)
{
    scan->held.reset();

    {
        const std::lock_guard<std::mutex> l (lock);

        // Compares the scan as well as the name, so that a newer scan of the same file keeps its
        // entry.
        if (const auto found = inFlight.find (scan->file); found != inFlight.end() && found->second == scan)
            inFlight.erase (found);
    }

    // The scanner goes back first, so that a queued file starting in the place just freed can use
    // it.
    giveBack (std::move (scan->session));
    startQueued();
}

void ScanThreads::scanAgain (const juce::StringArray& files)
{
    {
        const std::lock_guard<std::mutex> l (lock);

        if (closing)
            return;

        for (const auto& file : files)
        {
            // One under way is not scanned twice: its result replaces the list's entries, and
            // one that a caller waits for is handed on as well.
            if (const auto found = inFlight.find (file); found != inFlight.end())
            {
                const std::lock_guard<std::mutex> s (found->second->lock);
                found->second->replacesEntries = true;
                found->second->deliverToo = ! found->second->detached;
                continue;
            }

            // A file named twice is queued and counted once: A, A, B adds two to inBackground.
            if (std::find (queued.begin(), queued.end(), file) == queued.end())
            {
                queued.push_back (file);
                ++inBackground;
            }
        }
    }

    startQueued();
}

void ScanThreads::startQueued()
{
    for (;;)
    {
        std::shared_ptr<Scan> scan;

        {
            const std::lock_guard<std::mutex> l (lock);

            // Callers' scans count towards the limit too: with a limit of 4, three in flight and
            // five queued, one file starts and four stay queued.
            if (closing || queued.empty() || (int) inFlight.size() >= maxScans)
                return;

            // Passed by reference, so the name must be popped only after newScan() has used it.
            scan = newScan (queued.front());
            queued.pop_front();
            scan->detached = scan->replacesEntries = true;
        }

        scan->modified = juce::File (scan->file).getLastModificationTime();

        if (const auto started = start (scan, borrowSession()); started.failed())
        {
            // Said as the host's failure, not the file's.
            scan->result.file = scan->file;
            scan->result.status = ScanResult::Status::notScanned;
            scan->result.reason = started.getErrorMessage();
            scan->finished = true;

            // Copied under the lock, since close() may clear the original, and called outside it,
            // since the callback may come back into this object.
            ScanEnded ended;

            {
                const std::lock_guard<std::mutex> l (lock);
                ended = onDetachedScanEnded;
            }

            // The receiver of the scan calls backgroundEnded() when done; with no callback left,
            // the count is lowered here instead.
            if (ended)
                ended (scan);
            else
                backgroundEnded();

            // The other files stay queued until taken(), scanAgain() or a thread that has ended
            // its scan looks at the queue again.
            return;
        }
    }
}

juce::Result ScanThreads::start (std::shared_ptr<Scan> scan, std::unique_ptr<ScannerSession> session)
{
    // Scanner and hold must both be in place before the thread starts, as run() uses them at once.
    scan->session = std::move (session);
    scan->held = inHand.hold (scan->file, &closingDown);

    {
        const std::lock_guard<std::mutex> l (lock);
        // Counted before the thread exists, so that close() cannot see zero while one is about to
        // run.
        ++threads;
    }

    try
    {
        // The thread shares ownership of this object and so keeps it alive; that requires the
        // object to be held by a shared_ptr.
        std::thread ([self = shared_from_this(), scan] { self->run (scan); }).detach();
        return juce::Result::ok();
    }
    catch (const std::system_error& e)
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            --threads;

            if (const auto found = inFlight.find (scan->file); found != inFlight.end() && found->second == scan)
                inFlight.erase (found);
        }

        scan->held.reset();
        giveBack (std::move (scan->session));
        threadsChanged.notify_all();
        return juce::Result::fail ("could not start a thread to scan " + scan->file + ": " + juce::String (e.what()));
    }
}

void ScanThreads::run (std::shared_ptr<Scan> scan)
{
    while (scan != nullptr)
    {
        // No lock is held while the scanner works, so others can detach, mark or skip the scan
        // meanwhile.
        auto result = scan->session->scan (scan->file, &scan->held->getCancellation());

        // A skip that arrives too late to stop a successful scan leaves its result standing.
        if (scan->held->wasSkipped() && ! result.succeeded())
            result = ScanResult::skippedModule (scan->file, ScanResult::skippedNowText);

        bool detached = false;

        {
            const std::lock_guard<std::mutex> s (scan->lock);
            scan->result = result;
            scan->finished = true;
            detached = scan->detached;
        }

        scan->changed.notify_all();

        // The caller that waits for it takes it, with its scanner.
        if (! detached)
            break;

        // Taken out before the scan is handed on, so that the next file can use the scanner while
        // the receiver keeps the scan.
        auto session = std::move (scan->session);
        scan->held.reset();
        ScanEnded ended;

        {
            const std::lock_guard<std::mutex> l (lock);

            // Removed before the callback runs, so that a request made from then on queues the
            // file afresh.
            if (const auto found = inFlight.find (scan->file); found != inFlight.end() && found->second == scan)
                inFlight.erase (found);

            ended = onDetachedScanEnded;
        }

        // Once closing, nothing is handed on.
        if (ended)
            ended (scan);
        else
            backgroundEnded();

        // The thread goes on with the queue, in the scanner it has.
        scan = nextQueued (session);

        if (session != nullptr)
            giveBack (std::move (session));
    }

    threadEnded();
}

// Moves the session into the scan it returns; on null the session stays with the caller, which
// must give it back.
std::shared_ptr<ScanThreads::Scan> ScanThreads::nextQueued (std::unique_ptr<ScannerSession>& session)
{
    std::shared_ptr<Scan> scan;

    {
        const std::lock_guard<std::mutex> l (lock);

        // The calling thread's last scan has left inFlight by now; with maxScans at 1, the queue
        // would otherwise stop here.
        if (closing || queued.empty() || (int) inFlight.size() >= maxScans)
            return nullptr;

        scan = newScan (queued.front());
        queued.pop_front();
        scan->detached = scan->replacesEntries = true;
    }

    scan->modified = juce::File (scan->file).getLastModificationTime();
    scan->session = std::move (session);
    scan->held = inHand.hold (scan->file, &closingDown);
    return scan;
}

std::unique_ptr<ScannerSession> ScanThreads::borrowSession()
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

    return std::make_unique<ScannerSession> (options);
}

void ScanThreads::giveBack (std::unique_ptr<ScannerSession> session)
{
    if (session == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> l (lock);

        // Kept for the list's next file; after the list's scan, a scanner would only idle.
        if (listScanning && ! closing)
        {
            idle.push_back (std::move (session));
            return;
        }
    }

    std::vector<std::unique_ptr<ScannerSession>> one;
    one.push_back (std::move (session));
    retire (std::move (one));
}

void ScanThreads::listScanEnded()
{
    std::vector<std::unique_ptr<ScannerSession>> unused;

    {
        const std::lock_guard<std::mutex> l (lock);
        listScanning = false;
        // Only swapped out under the lock, because retire() takes it again.
        unused.swap (idle);
    }

    retire (std::move (unused));
}

void ScanThreads::retire (std::vector<std::unique_ptr<ScannerSession>> sessions)
{
    // A scanner quits in a few milliseconds, but one that does not is given seconds before it
    // is killed: nobody who asked waits for that, and each quits on a thread of its own, so that
    // one does not wait for another.
    for (auto& session : sessions)
    {
        // Shared with the thread's function, so that the session can still be reached below if no
        // thread starts.
        auto quitting = std::make_shared<std::unique_ptr<ScannerSession>> (std::move (session));

        {
            const std::lock_guard<std::mutex> l (lock);
            ++threads;
        }

        try
        {
            std::thread ([self = shared_from_this(), quitting]
            {
                // The scanner is gone before the thread is counted out, so close() waits for the
                // quitting as well.
                quitting->reset();
                self->threadEnded();
            }).detach();
        }
        catch (const std::system_error&)
        {
            threadEnded();
            quitting->reset();
        }
    }
}

int ScanThreads::getNumInBackground() const
{
    const std::lock_guard<std::mutex> l (lock);
    return inBackground;
}

void ScanThreads::backgroundEnded()
{
    const std::lock_guard<std::mutex> l (lock);
    --inBackground;
}

void ScanThreads::threadEnded()
{
    {
        const std::lock_guard<std::mutex> l (lock);
        --threads;
    }

    threadsChanged.notify_all();
}

void ScanThreads::close (int boundMs)
{
    std::vector<std::unique_ptr<ScannerSession>> unused;

    {
        const std::lock_guard<std::mutex> l (lock);
        closing = true;
        onDetachedScanEnded = nullptr;
        // Queued files leave the count here, while detached scans under way count themselves out:
        // with two running and three queued, five becomes two.
        inBackground -= (int) queued.size();
        queued.clear();
        unused.swap (idle);
    }

    // Every scan's token hangs on this one: their scanners die at once.
    closingDown.cancel();
    retire (std::move (unused));

    std::unique_lock<std::mutex> l (lock);
    // Wakes early once the last thread is counted out; after a time-out, threads still running
    // keep the object alive through their own pointer.
    threadsChanged.wait_for (l, std::chrono::milliseconds (boundMs), [this] { return threads == 0; });
}

} // namespace telvor::detail
