#pragma once

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** The framework's plug-in list writes its blacklist (KnownPluginList::addToBlacklist()) and
    its directory scanner its list of failed files without a lock, each right after our
    scanner returns a failure or an empty result to it, on the list's thread; our own
    deliveries write the blacklist on the message thread. With several scanning threads, two
    such writes at once would race. They cannot be locked from here, so the moments that lead
    to them are spaced apart, process-wide, by far more than the framework takes from our
    return to its write.

    Any thread; a caller may wait up to spacingMs.
*/
struct ListWriteSpacing
{
    /** Waits until no other such moment came within spacingMs. */
    static void awaitTurn();

    static constexpr double spacingMs = 50.0;
};

} // namespace telvor::detail
