#pragma once

#include "ModuleClock.h"
#include "../types/ScannerOptions.h"
#include "../process/ScannerCoordinator.h"
#include "../process/UserWindows.h"

#include <memory>

namespace telvor::detail
{

/** One module's wait for its user: while its scanner has a window open on the display (a
    licence, an activation), the time counts as paused on the module's clock, up to the bound
    of the options (ScannerOptions::userWindowBoundMs), and the host is told when it starts and
    ends (ScannerOptions::onWaitingForUser).

    Most modules answer within a second: only a scan that takes longer is looked at, a few times
    a second. Time counts as paused only when the window was seen open at two looks in a row. A
    display that cannot say, or does not say by a look's deadline, counts as none for the rest
    of the module's scan: the time-out runs, and a plug-in that grabbed the display ends with its
    scanner.

    Made and used on the thread that scans the module.
*/
class WindowWait
{
public:
    /** For one module; the display's connection is the session's, made when first needed. */
    WindowWait (const ScannerOptions& options, const juce::String& module, std::unique_ptr<UserWindows>& display);

    /** Looks, when it is time to, whether the scanner has a window shown, by the deadline (a
        time on juce::Time::getMillisecondCounterHiRes()).
    */
    void look (ScannerCoordinator& scanner, ModuleClock& clock, double deadlineMs);

    /** The longest the scanning thread may wait before it looks again. */
    int nextLookWithinMs (const ModuleClock& clock) const;

    /** The wait is over: the host hears that a window it was told of is gone. */
    void end (const ModuleClock& clock);

    /** The longest a look at the display may take: one answers in a few milliseconds. */
    static constexpr int lookLongestMs = 500;

private:
    const ScannerOptions& options;
    const juce::String module;
    std::unique_ptr<UserWindows>& display;

    bool watching = false, windowOpen = false, noDisplay = false;
    double lastLookMs = 0, lastToldMs = -1.0e9;

    JUCE_DECLARE_NON_COPYABLE (WindowWait)
};

} // namespace telvor::detail
