#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <atomic>
#include <memory>
#include <vector>

/** Scans files into a KnownPluginList on threads of its own, as PluginListComponent does, but
    without its modal progress window, so that the rest of the host's window (its Skip button
    above all) stays in use while plug-ins are scanned. Each file goes to the format that may
    contain it (VST3 or CLAP). Each thread takes files until none are left: a slow plug-in is
    waited for, never cut off because another thread ran dry.

    Create, start and destroy it on the message thread.
*/
class ScanRunner
{
public:
    /** Starts scanning the files with the manager's formats, on numThreads threads. */
    ScanRunner (juce::KnownPluginList& list, juce::AudioPluginFormatManager& formats, const juce::StringArray& files, int numThreads);

    /** Asks the threads to stop after their files in hand, and waits for them. */
    ~ScanRunner();

    /** True while any thread still scans. Any thread. */
    bool isScanning() const noexcept    { return threadsScanning > 0; }

    /** How far the scan has come, from 0 to 1. Message thread. */
    float getProgress() const;

private:
    // One of the framework's scanners for each format, with the number of files it has.
    std::vector<std::pair<std::unique_ptr<juce::PluginDirectoryScanner>, int>> scanners;
    int numFiles = 0;
    juce::ThreadPool pool;
    std::atomic<int> threadsScanning { 0 };

    JUCE_DECLARE_NON_COPYABLE (ScanRunner)
};
