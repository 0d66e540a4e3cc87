#pragma once

#include "../types/ScannerOptions.h"
#include "../files/ScannerFolder.h"
#include "../process/LaunchThread.h"
#include "../process/ScannerCoordinator.h"

#include <future>
#include <memory>

namespace telvor::detail
{

/** Where a session's scanners come from and where they go. Each is started on the supply's own
    thread, in a log folder of its own (so that a log left behind names its scanner; it is the
    scanner's temporary folder too): a scanner is killed when the thread that started it ends,
    so it never outlives its coordinator, and is safe from the end of whatever thread asked for
    it. The next scanner can be started ahead, while the last one works on its last module; and
    a scanner that is done quits in order in the background, one at a time, and is killed when
    it does not go.

    Use it from one thread at a time.
*/
class ScannerSupply
{
public:
    /** A scanner, its folder, and whether it started. */
    struct Launched
    {
        std::unique_ptr<ScannerCoordinator> scanner;
        std::unique_ptr<ScannerFolder> folder;
        juce::Result result = juce::Result::ok();
    };

    explicit ScannerSupply (const ScannerOptions& options);

    /** Retires the scanner started ahead, and waits for the ones that quit to be gone. */
    ~ScannerSupply();

    /** A started scanner: the one started ahead, or a new one. Blocks until it has started. */
    Launched take();

    /** Starts the next scanner now, unless one has been started ahead already. */
    void startAhead();

    /** Quits a scanner in order in the background and removes its folder. */
    void retire (Launched old);

    /** How a coordinator runs a scanner, or a load probe, with these options and its log in
        the folder given: the one place these options become a coordinator's.
    */
    static ScannerCoordinator::Options coordinatorOptions (const ScannerOptions& options, const juce::File& logFolder);

    /** How long a scanner that was asked to quit has before it is killed. */
    static constexpr int quitGraceMs = 5000;

private:
    Launched launch() const;
    std::future<Launched> launchOnOwnThread();

    const ScannerOptions options;
    LaunchThread launcher;
    std::future<Launched> ahead;
    std::future<void> retiring;

    JUCE_DECLARE_NON_COPYABLE (ScannerSupply)
};

} // namespace telvor::detail
