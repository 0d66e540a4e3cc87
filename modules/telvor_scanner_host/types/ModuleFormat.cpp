/*
 * Translates a module format to its name and back, and picks one from a module's file name.
 * Parsing compares against getName() for the entries of all(), so both directions use the same
 * spelling.
 */
#include "ModuleFormat.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <algorithm>

namespace telvor
{

juce::String ModuleFormat::getName() const
{
    return kind == clap ? ClapModule::formatName : Vst3Bundle::formatName;
}

std::optional<ModuleFormat> ModuleFormat::named (const juce::String& name)
{
    for (const auto format : all())
        if (name.equalsIgnoreCase (format.getName()))
            return format;

    return std::nullopt;
}

ModuleFormat ModuleFormat::ofModule (const juce::String& module)
{
    return ClapModule::hasModuleName (module) ? clap : vst3;
}

std::vector<ModuleFormat> ModuleFormat::all()
{
    // named() searches this list in order, so a kind left out here could not be found by name.
    return { vst3, clap };
}

juce::String ModuleFormat::namesOf (const std::vector<ModuleFormat>& formats)
{
    juce::StringArray names;

    for (const auto format : formats)
        names.add (format.getName());

    return names.joinIntoString (", ");
}

bool ModuleFormat::isIn (const std::vector<ModuleFormat>& formats) const
{
    return std::find (formats.begin(), formats.end(), *this) != formats.end();
}

} // namespace telvor
