#pragma once

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** The time one module has taken, as its time-out counts it: the time since its scanner was
    asked, less the time the scanner had a window open for its user (what the caller says it
    waited), and less the time the host itself was not running.

    A host can be stopped (Ctrl-Z, a debugger) or the machine suspended while its scanners run
    on, and a module that answered meanwhile must not be timed out for the host's absence. The
    host's own thread tells how long it expects to be away each time it waits (checkpoint());
    when it comes back much later than that, the excess was not the module's.

    A plain value for one scanning thread.
*/
class ModuleClock
{
public:
    /** Starts the clock now. */
    ModuleClock();

    /** Starts the clock again, now. */
    void restart();

    /** The time since the start, in milliseconds, all of it. */
    double elapsedMs() const;

    /** The time that counts against the module's time-out. */
    double countedMs() const;

    /** The caller has seen the clock now, and expects to look again within nextWithinMs: what
        passes beyond that by more than a second is taken as the host's absence.
    */
    void checkpoint (double nextWithinMs);

    /** Adds time that the module waited for its user. */
    void addPausedMs (double ms)        { pausedMs += ms; }

    double getPausedMs() const noexcept     { return pausedMs; }

    /** How long the host was away while the module ran. */
    double getAbsentMs() const noexcept     { return absentMs; }

    /** The longest a thread of the host may be late before its lateness counts as absence. */
    static constexpr double absentAfterMs = 1000.0;

private:
    double startMs = 0, pausedMs = 0, absentMs = 0, seenMs = 0, allowedMs = 0;
};

} // namespace telvor::detail
