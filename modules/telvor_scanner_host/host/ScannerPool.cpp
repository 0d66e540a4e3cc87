/*
 * Shares a list of files among worker threads, each keeping one ScannerSession for all the files
 * it takes. Workers draw indices from a shared atomic counter, so a slow file holds up only its
 * own worker, and run() returns once all have ended.
 */
#include "ScannerPool.h"

#include <thread>

ScannerPool::ScannerPool (const Options& o)  : options (o) {}

void ScannerPool::run (const juce::StringArray& files, ScanCancellation* cancellation,
                       const ResultCallback& onResult, const StartCallback& onStart)
{
    // Eight scanners for three files give three threads; a core count reported as 0 gives one.
    const auto numThreads = juce::jlimit (1, juce::jmax (1, files.size()),
                                          options.numScanners > 0 ? options.numScanners
                                                                  : (int) std::thread::hardware_concurrency());
    const auto isCancelled = [cancellation] { return cancellation != nullptr && cancellation->isCancelled(); };
    std::atomic<int> next { 0 };
    std::mutex resultLock;

    const auto work = [&]
    {
        ScannerSession session (options.session);

        for (auto index = next++; index < files.size() && ! isCancelled(); index = next++)
        {
            if (onStart)
                onStart (files[index]);

            const auto result = session.scan (files[index], cancellation);

            // What a cancel cut short says nothing about the file.
            if (isCancelled() && ! result.succeeded())
                break;

            // Results are handed over one at a time; onStart runs outside this lock, perhaps on
            // several threads at once.
            const std::lock_guard<std::mutex> l (resultLock);
            onResult (result);
        }
    };

    std::vector<std::thread> threads;

    for (int i = 0; i < numThreads; ++i)
        threads.emplace_back (work);

    for (auto& t : threads)
        t.join();
}
