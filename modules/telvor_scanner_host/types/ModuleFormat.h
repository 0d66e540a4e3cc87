#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace telvor
{

/** A plug-in format whose modules are scanned: VST3 or CLAP. Its name is the one the framework's
    formats and the link use ("VST3", "CLAP"); a module's format is told by its name alone: a
    .clap module is CLAP, any other VST3. A plain value; any thread.
*/
class ModuleFormat
{
public:
    enum Kind { vst3, clap };

    constexpr ModuleFormat (Kind k) noexcept  : kind (k) {}

    /** "VST3" or "CLAP". */
    juce::String getName() const;

    /** The format of this name, in any case; nothing for a name no format has. */
    static std::optional<ModuleFormat> named (const juce::String& name);

    /** The format a module is scanned with, from its name. Looks at nothing on disk. */
    static ModuleFormat ofModule (const juce::String& module);

    /** Every format, VST3 first. */
    static std::vector<ModuleFormat> all();

    /** The names of the formats, joined with ", ", for people to read. */
    static juce::String namesOf (const std::vector<ModuleFormat>& formats);

    /** True when the list holds this format. */
    bool isIn (const std::vector<ModuleFormat>& formats) const;

    constexpr bool operator== (ModuleFormat other) const noexcept    { return kind == other.kind; }
    constexpr bool operator!= (ModuleFormat other) const noexcept    { return kind != other.kind; }

    Kind kind;
};

} // namespace telvor
