#include "ScannerPool.h"

#include <thread>

ScannerPool::ScannerPool (const Options& o)  : options (o) {}

ScannerPool::~ScannerPool() = default;

void ScannerPool::run (const juce::StringArray& files, const ResultCallback& onResult, const StartCallback& onStart)
{
    const auto numThreads = juce::jlimit (1, juce::jmax (1, files.size()),
                                          options.numScanners > 0 ? options.numScanners
                                                                  : (int) std::thread::hardware_concurrency());
    std::atomic<int> next { 0 };
    std::mutex resultLock;

    const auto work = [&]
    {
        ScannerSession session (options.session);

        {
            const std::lock_guard<std::mutex> l (sessionsLock);
            sessions.push_back (&session);
        }

        for (auto index = next++; index < files.size() && ! stopped; index = next++)
        {
            if (onStart)
                onStart (files[index]);

            auto result = session.scan (files[index]);

            if (result.status == ScanResult::Status::crashed && ! stopped)
            {
                auto retry = session.scanInFreshScanner (files[index]);
                retry.attempts = 2;
                retry.seconds += result.seconds;
                result = retry;
            }

            if (stopped && ! result.succeeded())
                break;

            const std::lock_guard<std::mutex> l (resultLock);
            onResult (result);
        }

        const std::lock_guard<std::mutex> l (sessionsLock);
        sessions.erase (std::find (sessions.begin(), sessions.end(), &session));
    };

    std::vector<std::thread> threads;

    for (int i = 0; i < numThreads; ++i)
        threads.emplace_back (work);

    for (auto& t : threads)
        t.join();
}

void ScannerPool::stop()
{
    stopped = true;

    const std::lock_guard<std::mutex> l (sessionsLock);

    for (auto* session : sessions)
        session->kill();
}
