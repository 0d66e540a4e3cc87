#pragma once

#include "ModulesInHand.h"
#include "ScannerSession.h"

#include <functional>

namespace telvor::detail
{

/** Scans a list of plug-in files with several scanner processes at once, each of its threads
    owning one ScannerSession (which also retries a file whose scanner died).

    run() blocks its calling thread; results are handed to the callback one at a time, on the
    pool's threads, as they arrive. Cancelling the ScanCancellation given to run() (from any
    thread) kills the running scanners; files not yet started are not scanned, and the
    abandoned ones give no result.
*/
class ScannerPool
{
public:
    using ResultCallback = std::function<void (const ScanResult&)>;

    /** Called when a scanner starts on a file; may be called on several threads at once. */
    using StartCallback = std::function<void (const juce::String& file)>;

    /** A pool of numScanners scanners, run as the options say; numScanners <= 0 means one
        per core.
    */
    ScannerPool (const ScannerOptions& options, int numScanners);

    /** Scans the files and returns once all are done or the scan was cancelled. Each file
        being scanned is held in inHand, if given, where skipping it ends its scan: its
        result is then skipped, unless it had succeeded already.
    */
    void run (const juce::StringArray& files, ScanCancellation* cancellation,
              const ResultCallback& onResult, const StartCallback& onStart = {}, ModulesInHand* inHand = nullptr);

private:
    const ScannerOptions options;
    const int numScanners;

    JUCE_DECLARE_NON_COPYABLE (ScannerPool)
};

} // namespace telvor::detail
