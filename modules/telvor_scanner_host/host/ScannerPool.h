#pragma once

#include "ScannerSession.h"

#include <atomic>
#include <functional>

/** Scans a list of plug-in files with several scanner processes at once.

    Each of its threads owns one ScannerSession. A file whose scanner died is tried once more
    in a fresh scanner, since the crash may have come from the file scanned before it; if it
    fails again it is recorded as crashed, with the scanner's log as the diagnosis.

    run() blocks its calling thread; results are handed to the callback, one at a time, on
    the pool's threads as they arrive. stop() may be called from any thread, or from a signal
    handler's watcher, to abandon the scan: files not yet started are not scanned.
*/
class ScannerPool
{
public:
    struct Options
    {
        ScannerSession::Options session;

        /** How many scanners run at once; <= 0 means one per core. */
        int numScanners = 0;
    };

    using ResultCallback = std::function<void (const ScanResult&)>;

    /** Called when a scanner starts on a file; may be called on several threads at once. */
    using StartCallback = std::function<void (const juce::String& file)>;

    explicit ScannerPool (const Options& options);
    ~ScannerPool();

    /** Scans the files and returns once all are done or the pool was stopped. */
    void run (const juce::StringArray& files, const ResultCallback& onResult, const StartCallback& onStart = {});

    /** Abandons the scan: kills the running scanners and starts no further file. Any thread. */
    void stop();

    /** True once stop() has been called. */
    bool wasStopped() const noexcept    { return stopped; }

private:
    const Options options;
    std::atomic<bool> stopped { false };
    std::mutex sessionsLock;
    std::vector<ScannerSession*> sessions;

    JUCE_DECLARE_NON_COPYABLE (ScannerPool)
};
