#include "ScanRunner.h"

ScanRunner::ScanRunner (juce::KnownPluginList& list, juce::AudioPluginFormatManager& formats, const juce::StringArray& files, int numThreads)
    : pool (juce::jmax (1, numThreads))
{
    for (auto* format : formats.getFormats())
    {
        juce::StringArray its;

        for (const auto& file : files)
            if (format->fileMightContainThisPluginType (file))
                its.add (file);

        if (its.isEmpty())
            continue;

        auto scanner = std::make_unique<juce::PluginDirectoryScanner> (list, *format, juce::FileSearchPath(), true, juce::File());
        scanner->setFilesOrIdentifiersToScan (its);
        scanners.emplace_back (std::move (scanner), its.size());
        numFiles += its.size();
    }

    threadsScanning = juce::jmax (1, numThreads);

    for (int i = 0; i < threadsScanning; ++i)
        pool.addJob ([this]
        {
            juce::String name;

            for (auto& [scanner, count] : scanners)
                while (! juce::ThreadPoolJob::getCurrentThreadPoolJob()->shouldExit() && scanner->scanNextFile (true, name))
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
    if (numFiles == 0)
        return 1.0f;

    // Each of the framework's scanners says how far it is through its own files.
    float done = 0;

    for (const auto& [scanner, count] : scanners)
        done += scanner->getProgress() * (float) count;

    return done / (float) numFiles;
}
