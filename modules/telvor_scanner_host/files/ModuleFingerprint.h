#pragma once

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** What the cache keys a module on, so that a module that was rebuilt, replaced or touched is
    scanned again, and an unchanged one is not.

    It holds, for the library that loading the module maps (ModuleFinder::libraryFile(), a link
    to it followed, since that is what is loaded): its size, its modification and change times
    in nanoseconds, and which file it is (device and file id). The change time cannot be set
    back by hand, so a file put in the place of another, with the same size and modification
    time, still counts as changed. For a bundle it also holds, of every entry inside it, walked
    without following links (a bundle whose folders link to themselves ends the walk there):
    their number, their total size and their newest modification and change times.

    The bounds: the walk goes at most 16 levels deep and looks at most at 10,000 entries; a
    bundle that holds more is keyed on what was seen, and marked so.

    Stateless; any thread.
*/
struct ModuleFingerprint
{
    static constexpr int deepestLevel = 16;
    static constexpr int maxEntries = 10000;

    /** The module's fingerprint; empty when the module does not exist. */
    static juce::String of (const juce::String& module);
};

} // namespace telvor::detail
