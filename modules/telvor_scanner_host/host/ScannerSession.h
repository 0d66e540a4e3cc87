#pragma once

#include "ScanCancellation.h"
#include "ScanResult.h"
#include "ScannerCoordinator.h"

#include <atomic>

/** Scans files one at a time through one scanner process, which it starts when needed, reuses
    across files, and replaces after a number of modules (the framework keeps every module it
    loaded in memory until the process ends), after a time-out or after a crash.

    Use it from one thread at a time; kill() may be called from any thread.
*/
class ScannerSession
{
public:
    struct Options
    {
        juce::File executable;

        /** Where each scanner writes its log; a scanner that dies leaves its log here. */
        juce::File logDirectory;

        /** How long a file may take before its scanner is killed; <= 0 waits for ever. */
        int timeoutMs = 30000;

        /** How many modules one scanner may load before it is replaced. */
        int modulesPerScanner = 50;
    };

    explicit ScannerSession (const Options& options);

    /** Quits the scanner in order, if one is running. */
    ~ScannerSession();

    /** Scans one file, in the running scanner or a new one, and once more in a fresh scanner
        if the first one died. Cancelling kills the scanner at once; the result is then an
        error, "scan abandoned", and the file is not tried again.
    */
    ScanResult scan (const juce::String& file, ScanCancellation* cancellation = nullptr);

private:
    ScanResult attempt (const juce::String& file);
    void kill();
    juce::Result ensureScanner();
    void finishScanner (bool orderly);
    juce::String crashDiagnosis() const;

    const Options options;
    std::mutex scannerLock;
    std::unique_ptr<ScannerCoordinator> scanner;
    juce::File scannerLogDirectory;
    int modulesInScanner = 0;
    std::atomic<bool> killed { false };

    JUCE_DECLARE_NON_COPYABLE (ScannerSession)
};
