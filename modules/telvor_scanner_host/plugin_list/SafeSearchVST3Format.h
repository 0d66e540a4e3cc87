#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace telvor
{

#if JUCE_PLUGINHOST_VST3

/** The framework's VST3 format, but for its search for plug-in files, which is ours
    (ModuleFinder): the framework's reads each name in a folder as UTF-8 text, and a file whose
    name is not (a plug-in can drop one into ~/.vst3) makes it write past its buffer and crash
    the host, in process and out of process alike, since the search runs in the host. Ours
    reads names as the system spells them and passes over a module whose path is not text,
    which no host could load anyway.

    Register it in the host's AudioPluginFormatManager in place of juce::VST3PluginFormat:

    @code
    formatManager.addFormat (std::make_unique<SafeSearchVST3Format>());
    @endcode

    Everything else (its name, loading, describing) is the framework's. Used as the framework
    uses its formats.
*/
class SafeSearchVST3Format  : public juce::VST3PluginFormat
{
public:
    /** The modules in or under the folders, as ModuleFinder finds them. */
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& directoriesToSearch, bool recursive, bool allowAsync) override;
};

#endif

} // namespace telvor
