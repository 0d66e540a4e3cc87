/*
 * Spreads a list of files over worker threads that draw from one shared atomic counter, so a slow
 * file holds up only its own worker. Each worker scans file after file on a session of its own,
 * and a shared mutex lets one result at a time through to the callback. The counter and the mutex
 * live on the caller's stack, so the threads are joined before the call returns.
 */
#include "ScannerPool.h"

#include <thread>

namespace telvor::detail
{

ScannerPool::ScannerPool (const ScannerOptions& o, int scanners)  : options (o), numScanners (scanners) {}

void ScannerPool::run (const juce::StringArray& files, ScanCancellation* cancellation,
                       const ResultCallback& onResult, const StartCallback& onStart, ModulesInHand* inHand)
{
    // Three files with eight scanners give three threads. An empty list, or a core count reported
    // as 0, still gives one.
    const auto numThreads = juce::jlimit (1, juce::jmax (1, files.size()),
                                          numScanners > 0 ? numScanners
                                                                  : (int) std::thread::hardware_concurrency());
    const auto isCancelled = [cancellation] { return cancellation != nullptr && cancellation->isCancelled(); };
    std::atomic<int> next { 0 };
    std::mutex resultLock;

    const auto work = [&]
    {
        ScannerSession session (options);

        for (auto index = next++; index < files.size() && ! isCancelled(); index = next++)
        {
            if (onStart)
                onStart (files[index]);

            // Declared inside the loop, so the module stays in hand until its result has been
            // delivered.
            const auto held = inHand != nullptr ? inHand->hold (files[index], cancellation) : nullptr;
            auto result = session.scan (files[index], held != nullptr ? &held->getCancellation() : cancellation);

            // What a cancel cut short says nothing about the file.
            if (isCancelled() && ! result.succeeded())
                break;

            // The session reports a skipped scan as an abandoned one, so it is renamed here.
            if (held != nullptr && held->wasSkipped() && ! result.succeeded())
                result = ScanResult::skippedModule (files[index], ScanResult::skippedNowText);

            const std::lock_guard<std::mutex> l (resultLock);
            onResult (result);
        }
    };

    std::vector<std::thread> threads;
    juce::String noThread;

    for (int i = 0; i < numThreads; ++i)
    {
        try
        {
            threads.emplace_back (work);
        }
        catch (const std::system_error& e)
        {
            // Fewer scanners will do; none at all is a failure of the host's own.
            noThread = e.what();
            break;
        }
    }

    // One result, for the first file, stands for the whole list.
    if (threads.empty() && ! files.isEmpty())
    {
        ScanResult failed;
        failed.file = files[0];
        failed.status = ScanResult::Status::notScanned;
        failed.reason = "could not start a thread for a scanner: " + noThread;
        onResult (failed);
    }

    for (auto& t : threads)
        t.join();
}

} // namespace telvor::detail
