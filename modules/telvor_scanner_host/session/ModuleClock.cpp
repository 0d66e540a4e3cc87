/*
 * Counts a module's time by taking pauses and the host's absences off the time since the start.
 */
#include "ModuleClock.h"

namespace telvor::detail
{

namespace
{
    double now()    { return juce::Time::getMillisecondCounterHiRes(); }
}

ModuleClock::ModuleClock()
{
    restart();
}

void ModuleClock::restart()
{
    startMs = seenMs = now();
    pausedMs = absentMs = allowedMs = 0;
}

double ModuleClock::elapsedMs() const
{
    return now() - startMs;
}

double ModuleClock::countedMs() const
{
    return elapsedMs() - pausedMs - absentMs;
}

void ModuleClock::checkpoint (double nextWithinMs)
{
    const auto seen = now();
    // With 200 ms allowed and 5200 ms gone, late is 5000 and all of it is taken off; 900 would
    // still count.
    const auto late = seen - seenMs - allowedMs;

    if (late >= absentAfterMs)
        absentMs += late;

    seenMs = seen;
    allowedMs = juce::jmax (0.0, nextWithinMs);
}

} // namespace telvor::detail
