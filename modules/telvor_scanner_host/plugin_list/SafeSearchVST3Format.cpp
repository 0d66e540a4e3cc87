/*
 * Turns the framework's search path into a plain list of folder names and has ModuleFinder look
 * there for VST3 modules only, in subfolders too if asked.
 */
#include "SafeSearchVST3Format.h"

#include "../files/ModuleFinder.h"

namespace telvor
{

#if JUCE_PLUGINHOST_VST3

juce::StringArray SafeSearchVST3Format::searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch, bool recursive, bool)
{
    juce::StringArray folders;

    for (int i = 0; i < directoriesToSearch.getNumPaths(); ++i)
        folders.add (directoriesToSearch[i].getFullPathName());

    return detail::ModuleFinder::findModules (folders, nullptr, recursive, { ModuleFormat::vst3 });
}

#endif

} // namespace telvor
