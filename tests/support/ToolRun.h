#pragma once

#include <juce_core/juce_core.h>

#include <map>

/** A run of telvor-scan: how it ended and what it printed. */
struct ToolRun
{
    int status = -1;
    juce::String output;           ///< standard output, then standard error
    double seconds = 0;
    juce::int64 peakMemoryBytes = 0;
};

/** Runs telvor-scan with the given changes to its environment, and waits for it (at most
    timeoutMs; a run that did not end has status -1). Any thread.
*/
ToolRun runScanTool (const juce::StringArray& arguments, const std::map<juce::String, juce::String>& environment = {},
                     int timeoutMs = 60000);
