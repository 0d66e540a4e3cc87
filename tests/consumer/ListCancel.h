#pragma once

#include <juce_core/juce_core.h>

/** Scans the given modules with the framework's own PluginListComponent, its list using the
    scanner given, on numThreads threads; presses the list's Cancel once a scanner is in each
    thread's module, and reports how long the scan took to end after it. Exit status 0 when it
    ended within a few seconds. Runs as the process's GUI application, on the calling thread (the
    message thread), with the command line given, until then; it needs a display. Call it before
    anything else has started the framework.
*/
int cancelListScan (const juce::StringArray& modules, int numThreads, const juce::File& scanner, int argc, char* argv[]);
