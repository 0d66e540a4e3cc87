#pragma once

#include <juce_core/juce_core.h>

/** A scan that an interrupt ends: three modules in a "plugins" folder under work, scanned in
    this order (the first two made the biggest): one with three plug-ins, one without, and one
    that never answers. The tool is run on it with one scanner, no time-out and its cache in
    work. One thread.
*/
struct InterruptedScan
{
    explicit InterruptedScan (const juce::File& work);

    /** The tool's arguments. */
    juce::StringArray arguments() const;

    /** Waits until the first two results are in the cache's journal and the scanner has
        logged that it was asked about the third: the tool is then stuck in it. True if both
        came.
    */
    bool waitUntilStuck() const;

    /** Expects what an interrupted tool leaves: exit status 130, the line that says that one
        module was not scanned, and a cache that holds the two that were.
    */
    void expectInterrupted (int exitCode, const juce::String& output) const;

    juce::File plugins, cacheFile;
};
