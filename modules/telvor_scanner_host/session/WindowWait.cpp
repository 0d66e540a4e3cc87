#include "WindowWait.h"

namespace telvor::detail
{

namespace
{
    constexpr int lookAfterMs = 1000, lookIntervalMs = 250, toldEveryMs = 1000;
    constexpr int noLookSoonMs = 60000;
}

WindowWait::WindowWait (const ScannerOptions& o, const juce::String& m, std::unique_ptr<UserWindows>& d)
    : options (o), module (m), display (d)
{
}

int WindowWait::nextLookWithinMs (const ModuleClock& clock) const
{
    if (! options.waitForUserWindows || noDisplay)
        return noLookSoonMs;

    if (watching)
        return lookIntervalMs;

    return juce::jmax (1, lookAfterMs - (int) clock.elapsedMs());
}

void WindowWait::look (ScannerCoordinator& scanner, ModuleClock& clock, double deadlineMs)
{
    const auto elapsedMs = clock.elapsedMs();

    if (! options.waitForUserWindows || noDisplay || elapsedMs < lookAfterMs)
        return;

    if (! watching)
    {
        watching = true;
        lastLookMs = elapsedMs - lookIntervalMs;
    }

    if (elapsedMs - lastLookMs < lookIntervalMs)
        return;

    // One connection to the display serves every scan of the session.
    if (display == nullptr)
        display = std::make_unique<UserWindows>();

    const auto shown = display->anyShownBy (scanner.getProcess().getProcessIds(), deadlineMs);

    if (! shown.has_value())
    {
        noDisplay = true;
        end (clock);
        return;
    }

    // The time since the last look counts as waited when a window is open now: a window
    // that was open at both looks was most likely open between them.
    const auto open = *shown;
    const auto sinceLastLook = elapsedMs - lastLookMs;
    lastLookMs = elapsedMs;

    if (open && windowOpen)
        clock.addPausedMs (juce::jlimit (0.0, juce::jmax (0.0, options.userWindowBoundMs - clock.getPausedMs()), sinceLastLook));

    if (options.onWaitingForUser && (open != windowOpen || (open && elapsedMs - lastToldMs >= toldEveryMs)))
    {
        options.onWaitingForUser (module, clock.getPausedMs() / 1000.0, open);
        lastToldMs = elapsedMs;
    }

    windowOpen = open;
}

void WindowWait::end (const ModuleClock& clock)
{
    if (windowOpen && options.onWaitingForUser)
        options.onWaitingForUser (module, clock.getPausedMs() / 1000.0, false);

    windowOpen = false;
}

} // namespace telvor::detail
