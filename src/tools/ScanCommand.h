#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <atomic>

/** The telvor-scan command: finds VST3 modules in the given files and folders, scans them with
    a pool of scanner processes, keeps a cache, writes the reports and prints a summary.

    run() runs on the main thread; requestStop() may be called from any thread.
*/
class ScanCommand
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
    /** Reads the options; on a mistake sets parseError and stops. */
    bool parse (const juce::StringArray& arguments);
    juce::StringArray findModules() const;
    void printHelp() const;
    void progress (const ScanResult& result, int done, int total);
    void printSummary (const std::vector<ScanResult>& results, int cachedCount, double seconds) const;
    static void pruneScannerLogs (const juce::File& logDirectory, const std::vector<ScanResult>& results);

    juce::String parseError;
    bool showHelp = false, quiet = false, verbose = false, retryFailed = false, rescanAll = false, useCache = true;
    int jobs = 0, timeoutSeconds = 30, modulesPerScanner = 50;
    juce::StringArray paths;
    juce::File scannerExecutable, cacheFile, xmlFile, jsonFile;
    bool progressOnTerminal = false;

    std::atomic<bool> stopRequested { false };
    std::unique_ptr<ScannerPool> pool;
    std::mutex poolLock;
};
