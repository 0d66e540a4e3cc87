#include "ScannerPool.h"

#include <thread>

ScannerPool::ScannerPool (const Options& o)  : options (o) {}

void ScannerPool::run (const juce::StringArray& files, ScanCancellation* cancellation,
                       const ResultCallback& onResult, const StartCallback& onStart)
{
    const auto numThreads = juce::jlimit (1, juce::jmax (1, files.size()),
                                          options.numScanners > 0 ? options.numScanners
                                                                  : (int) std::thread::hardware_concurrency());
    const auto isCancelled = [cancellation] { return cancellation != nullptr && cancellation->isCancelled(); };
    std::mutex claimLock, resultLock;
    int next = 0;

    const auto claimNext = [&]
    {
        const std::lock_guard<std::mutex> l (claimLock);
        return next++;
    };

    // While there is a file left for every other thread, a thread also takes the one after
    // its own, and the scanner queues its request so that it starts on it without a round
    // trip. The first round hands out one file each, since the files come biggest first.
    const auto claimFollower = [&] (int index)
    {
        const std::lock_guard<std::mutex> l (claimLock);
        return index >= numThreads && next + numThreads <= files.size() ? next++ : -1;
    };

    const auto work = [&]
    {
        ScannerSession session (options.session);
        auto index = claimNext();

        while (index < files.size() && ! isCancelled())
        {
            if (onStart)
                onStart (files[index]);

            const auto follower = claimFollower (index);
            const auto result = session.scan (files[index], cancellation, follower >= 0 ? files[follower] : juce::String());

            // What a cancel cut short says nothing about the file.
            if (isCancelled() && ! result.succeeded())
                break;

            {
                const std::lock_guard<std::mutex> l (resultLock);
                onResult (result);
            }

            index = follower >= 0 ? follower : claimNext();
        }
    };

    std::vector<std::thread> threads;

    for (int i = 0; i < numThreads; ++i)
        threads.emplace_back (work);

    for (auto& t : threads)
        t.join();
}
