#pragma once

#include "ScanCancellation.h"
#include "ScanResult.h"
#include "ScannerCoordinator.h"

#include <atomic>
#include <future>

/** Scans files one at a time through one scanner process, which it starts when needed, reuses
    across files, and replaces after a number of modules (the framework keeps every module it
    loaded in memory until the process ends), after a time-out or after a crash. A scanner's
    replacement is started while it works on its last module, and it quits in the background.

    This is where a crash is told from other failures: a file whose scanner died is tried once
    more in a fresh scanner, since the crash may have come from a module that the scanner
    loaded before, and only a second death makes it crashed.

    Use it from one thread at a time; the scan's ScanCancellation may be cancelled from any.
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

    /** Quits its scanners in order and waits for them to end. */
    ~ScannerSession();

    /** Scans one file, in the running scanner or a new one, and once more in a fresh scanner
        if the first one died. Cancelling kills the scanner at once; the result is then an
        error, "scan abandoned", and the file is not tried again.
    */
    ScanResult scan (const juce::String& file, ScanCancellation* cancellation = nullptr);

private:
    struct Launched
    {
        std::unique_ptr<ScannerCoordinator> scanner;
        juce::File logDirectory;
        juce::Result result = juce::Result::ok();
    };

    ScanResult attempt (const juce::String& file);
    void kill();
    Launched launchScanner() const;
    std::future<Launched> launchOnSessionThread();
    juce::Result ensureScanner();
    void startSpare();
    void retire (Launched old);
    void finishScanner (bool orderly);
    juce::String crashDiagnosis() const;

    const Options options;
    juce::ThreadPool sessionThread { 1 };
    std::mutex scannerLock;
    std::unique_ptr<ScannerCoordinator> scanner;
    juce::File scannerLogDirectory;
    int modulesInScanner = 0;
    std::atomic<bool> killed { false };
    std::future<Launched> spare;
    std::future<void> retiring;

    JUCE_DECLARE_NON_COPYABLE (ScannerSession)
};
