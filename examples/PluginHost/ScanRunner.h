#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <atomic>

/** Scans files into a KnownPluginList on threads of its own, as PluginListComponent does, but
    without its modal progress window, so that the rest of the host's window (its Skip button
    above all) stays in use while plug-ins are scanned. Each thread takes files until none are
    left: a slow plug-in is waited for, never cut off because another thread ran dry.

    Create, start and destroy it on the message thread.
*/
class ScanRunner
{
public:
    /** Starts scanning the files with the format, on numThreads threads. */
    ScanRunner (juce::KnownPluginList& list, juce::AudioPluginFormat& format, const juce::StringArray& files, int numThreads);

    /** Asks the threads to stop after their files in hand, and waits for them. */
    ~ScanRunner();

    /** True while any thread still scans. Any thread. */
    bool isScanning() const noexcept    { return threadsScanning > 0; }

    /** How far the scan has come, from 0 to 1. Message thread. */
    float getProgress() const;

private:
    juce::PluginDirectoryScanner scanner;
    juce::ThreadPool pool;
    std::atomic<int> threadsScanning { 0 };

    JUCE_DECLARE_NON_COPYABLE (ScanRunner)
};
