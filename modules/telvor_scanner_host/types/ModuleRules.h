#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace telvor
{

/** A user's own rules for particular modules: a time-out of their own (a big instrument that
    takes a minute to load), or never to be scanned (one that hangs, or that the user does not
    want). A rule names modules by a pattern with the wildcards * and ?: a pattern without a
    path separator is matched against the module's file name ("ZamVerb.vst3", "Zam*"), one with
    a separator against its whole path (on Windows, the bundle's path too, when the module is
    the file inside one). Case is ignored on Windows. A plain value; use it on any thread.
*/
struct ModuleRules
{
    /** Gives the modules that match their own time-out in milliseconds (<= 0 waits for ever).
        Where several rules match, the one added last holds.
    */
    void setTimeout (const juce::String& pattern, int timeoutMs);

    /** Reads a time-out rule as a user writes it, PATTERN=SECONDS, and adds it. */
    juce::Result addTimeout (const juce::String& patternAndSeconds);

    /** Puts the modules that match on the skip list: they are reported as skipped, never
        scanned.
    */
    void skip (const juce::String& pattern);

    /** The time-out for a module: its own, or defaultMs when no rule names it. */
    int timeoutFor (const juce::String& module, int defaultMs) const;

    /** True when the module is on the skip list. */
    bool isSkipped (const juce::String& module) const;

    /** The rules: (pattern, time-out in ms), in the order added. */
    std::vector<std::pair<juce::String, int>> timeouts;

    /** The skip list's patterns. */
    juce::StringArray skipped;

    /** True when the pattern names this module (see above). */
    static bool matches (const juce::String& pattern, const juce::String& module);
};

} // namespace telvor
