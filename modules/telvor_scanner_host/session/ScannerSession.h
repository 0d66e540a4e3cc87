#pragma once

#include "../types/ScanCancellation.h"
#include "../types/ScanResult.h"
#include "../types/ScannerOptions.h"
#include "ScannerSupply.h"
#include "../process/UserWindows.h"

#include <atomic>
#include <optional>

namespace telvor::detail
{

/** Scans files one at a time through one scanner process, which it starts when needed, reuses
    across files, and replaces after a number of modules (the framework keeps every module it
    loaded in memory until the process ends), after a time-out, after a crash or after a
    scanner that broke the link's rules. A scanner's replacement is started while it works on
    its last module, and it quits in the background.

    This is where a module's failure is told from a scanner's, and the one place that states
    the rule: what went wrong may have come from a module that the scanner loaded before. So a
    file is tried once more in a fresh scanner when its scanner died, and when it failed in any
    other way (a time-out, a broken rule, a bound reached, an error, no plug-ins) in a scanner
    that had loaded other modules first; a fresh scanner's answer is final, and so is a second
    death.

    A failure of the host's own (the scanner cannot be started, its pipe cannot be made) is
    not the file's: the result is then notScanned, with the reason.

    A bundle that describes itself in a moduleinfo.json that the host can read (ModuleInfo) is
    described from it, and no scanner is started for it, unless ScannerOptions::loadAll says
    otherwise. A scanner is given a bundle with any moduleinfo.json through a stand-in without
    it (ShadowBundle), where a scanner built on JUCE 8 would read the file itself.

    Use it from one thread at a time; the scan's ScanCancellation may be cancelled from any.
*/
class ScannerSession
{
public:
    /** A session that runs scanners as the options say; an empty log directory is
        ScannerOptions::defaultLogDirectory().
    */
    explicit ScannerSession (const ScannerOptions& options);

    /** Quits its scanners in order and waits for them to end. */
    ~ScannerSession();

    /** Scans one file, in the running scanner or a new one, and once more in a fresh scanner
        when that can tell a fault of this file from one of an earlier module (see above).
        Cancelling kills the scanner at once; the result is then an error, "scan abandoned",
        and the file is not tried again.
    */
    ScanResult scan (const juce::String& file, ScanCancellation* cancellation = nullptr);

private:
    enum class Blame { file, maybeEarlierModule };
    struct Attempt;

    ScanResult attempt (const juce::String& file, const juce::String& asked, const juce::String& fingerprint, Blame& blame);
    std::optional<ScanResult> describedByItself (const juce::String& file, const juce::String& fingerprint) const;
    void kill();
    juce::Result ensureScanner();
    void finishScanner (bool orderly);
    void diagnoseDeath (ScanResult& result) const;

    const ScannerOptions options;
    const juce::String scannerBuild;
    ScannerSupply supply;
    std::unique_ptr<UserWindows> userWindows;
    ScannerCoordinator* runningProbe = nullptr;
    std::mutex scannerLock;
    std::unique_ptr<ScannerCoordinator> scanner;
    std::unique_ptr<ScannerFolder> scannerFolder;
    int modulesInScanner = 0;
    std::atomic<bool> killed { false };

    JUCE_DECLARE_NON_COPYABLE (ScannerSession)
};

} // namespace telvor::detail
