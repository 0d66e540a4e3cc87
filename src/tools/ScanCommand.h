#pragma once

#include "tools/ProgressLine.h"
#include "tools/ToolOptions.h"

#include <mutex>
#include <set>

#include <telvor_scanner_host/telvor_scanner_host.h>


/** The telvor-scan command: finds VST3 modules in the given files and folders, scans them with
    a pool of scanner processes, keeps a cache, writes the reports and prints a summary.

    run() runs on the main thread; requestStop() may be called from any thread.
*/
class ScanCommand  : private telvor::ScanJob::Listener
{
public:
    /** Parses the command line (without the program name). */
    explicit ScanCommand (const juce::StringArray& arguments);

    /** Runs the command and returns the process's exit status. */
    int run();

    /** Abandons the scan (as after an interrupt). Any thread. */
    void requestStop();

    static constexpr int exitOk = 0, exitFailures = 1, exitUsage = 2, exitNotDone = 3, exitInterrupted = 130;

private:
    void printHelp() const;
    void prepareJob();
    telvor::ScanJob::Outcome scan();
    void printSummary (const telvor::ScanJob::Outcome& outcome, double seconds) const;
    void printGroups (const std::vector<telvor::ScanResult>& results) const;

    void moduleStarted (const juce::String& file) override;
    void moduleFinished (const telvor::ScanResult& result, int done, int total) override;
    void problem (const juce::String& message) override;
    void notice (const juce::String& message) override;

    ToolOptions::Settings settings;
    const juce::Result parsed;
    ProgressLine progress;
    bool drawProgress = false, skipKeyShown = false;
    std::mutex waitingLock, outputLock;
    std::set<juce::String> waitingForUser;

    telvor::ScanCancellation cancellation;
};
