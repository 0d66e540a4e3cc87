#include "ModuleRules.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <optional>
#include <vector>

namespace telvor
{

namespace
{
   #if JUCE_WINDOWS
    constexpr bool ignoreCase = true;
   #else
    constexpr bool ignoreCase = false;
   #endif

    // The characters read through the string's own bytes. The rules are shared by every thread
    // that scans, and the framework's toUTF32() writes into the string it is asked of, even a
    // const one: two threads would free the same buffer.
    std::vector<juce::juce_wchar> charactersOf (const juce::String& text)
    {
        std::vector<juce::juce_wchar> characters;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            characters.push_back (p.getAndAdvance());

        return characters;
    }

    // * and ? as a shell takes them, in time that grows with the product of the lengths at
    // most (the framework's matcher backtracks without bound, and a file's name is anyone's).
    bool globMatches (const juce::String& pattern, const juce::String& text)
    {
        const auto p = charactersOf (pattern);
        const auto t = charactersOf (text);

        const auto same = [] (juce::juce_wchar a, juce::juce_wchar b)
        {
            return a == b || (ignoreCase && juce::CharacterFunctions::toLowerCase (a) == juce::CharacterFunctions::toLowerCase (b));
        };

        size_t pi = 0, ti = 0, resume = 0;
        std::optional<size_t> star;

        while (ti < t.size())
        {
            if (pi < p.size() && p[pi] != '*' && (p[pi] == '?' || same (p[pi], t[ti])))
            {
                ++pi;
                ++ti;
            }
            else if (pi < p.size() && p[pi] == '*')
            {
                star = pi++;
                resume = ti;
            }
            else if (star.has_value())
            {
                pi = *star + 1;
                ti = ++resume;
            }
            else
            {
                return false;
            }
        }

        while (pi < p.size() && p[pi] == '*')
            ++pi;

        return pi == p.size();
    }

    bool hasSeparator (const juce::String& pattern)
    {
       #if JUCE_WINDOWS
        return pattern.containsAnyOf ("/\\");
       #else
        return pattern.containsChar ('/');
       #endif
    }
}

bool ModuleRules::matches (const juce::String& pattern, const juce::String& module)
{
    const juce::File file (module);

    if (! hasSeparator (pattern))
        return globMatches (pattern, file.getFileName());

    return globMatches (pattern, module) || globMatches (pattern, Vst3Bundle::bundleOf (file).getFullPathName());
}

void ModuleRules::setTimeout (const juce::String& pattern, int timeoutMs)
{
    timeouts.emplace_back (pattern, timeoutMs);
}

juce::Result ModuleRules::addTimeout (const juce::String& patternAndSeconds)
{
    // The last '=' separates them, so that a path may hold one.
    const auto at = patternAndSeconds.lastIndexOfChar ('=');
    const auto pattern = patternAndSeconds.substring (0, juce::jmax (0, at));
    const auto seconds = patternAndSeconds.substring (at + 1);

    if (at <= 0 || pattern.isEmpty() || seconds.isEmpty() || ! seconds.containsOnly ("0123456789") || seconds.length() > 6)
        return juce::Result::fail ("a module's time-out is PATTERN=SECONDS (a whole number of seconds, 0 waits for ever), not "
                                   + patternAndSeconds);

    setTimeout (pattern, seconds.getIntValue() * 1000);
    return juce::Result::ok();
}

void ModuleRules::skip (const juce::String& pattern)
{
    skipped.add (pattern);
}

int ModuleRules::timeoutFor (const juce::String& module, int defaultMs) const
{
    for (auto rule = timeouts.rbegin(); rule != timeouts.rend(); ++rule)
        if (matches (rule->first, module))
            return rule->second;

    return defaultMs;
}

bool ModuleRules::isSkipped (const juce::String& module) const
{
    for (const auto& pattern : skipped)
        if (matches (pattern, module))
            return true;

    return false;
}

} // namespace telvor
