/*
 * Callers queue on one process-wide lock, each holding it while it sleeps out what remains of the
 * gap.
 */
#include "ListWriteSpacing.h"

#include <mutex>

namespace telvor::detail
{

void ListWriteSpacing::awaitTurn()
{
    static std::mutex lock;
    static double lastMs = -spacingMs;
    const std::lock_guard<std::mutex> l (lock);
    const auto sinceLast = juce::Time::getMillisecondCounterHiRes() - lastMs;

    if (sinceLast < spacingMs)
        juce::Thread::sleep (juce::roundToInt (spacingMs - sinceLast));

    // Read again after the sleep, so the next gap counts from this caller's release.
    lastMs = juce::Time::getMillisecondCounterHiRes();
}

} // namespace telvor::detail
