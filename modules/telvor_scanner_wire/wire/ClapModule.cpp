#include "ClapModule.h"

#include <cstring>

namespace telvor
{

bool ClapModule::hasModuleName (const juce::String& fileName)
{
    return fileName.endsWithIgnoreCase (fileExtension) && fileName.length() > (int) std::strlen (fileExtension);
}

int ClapModule::uniqueIdFor (const juce::String& pluginId)
{
    // FNV-1a over the id's bytes: the same on every build, machine and run.
    juce::uint32 hash = 2166136261u;

    for (auto* p = pluginId.toRawUTF8(); *p != 0; ++p)
        hash = (hash ^ (juce::uint8) *p) * 16777619u;

    return (int) hash;
}

} // namespace telvor
