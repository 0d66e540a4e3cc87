#include "ScanRunner.h"

ScanRunner::ScanRunner (juce::KnownPluginList& list, juce::AudioPluginFormat& format, const juce::StringArray& files, int numThreads)
    : scanner (list, format, juce::FileSearchPath(), true, juce::File()),
      pool (juce::jmax (1, numThreads))
{
    scanner.setFilesOrIdentifiersToScan (files);
    threadsScanning = juce::jmax (1, numThreads);

    for (int i = 0; i < threadsScanning; ++i)
        pool.addJob ([this]
        {
            juce::String name;

            while (! juce::ThreadPoolJob::getCurrentThreadPoolJob()->shouldExit() && scanner.scanNextFile (true, name))
            {}

            --threadsScanning;
        });
}

ScanRunner::~ScanRunner()
{
    // A file in hand goes on in its scanner and reaches the list later; the threads end at once.
    pool.removeAllJobs (true, 60000);
}

float ScanRunner::getProgress() const
{
    return scanner.getProgress();
}
