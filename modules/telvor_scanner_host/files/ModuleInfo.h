#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace telvor::detail
{

/** A VST3 bundle's description of itself, its moduleinfo.json, read without loading the module:
    the descriptions that JUCE 8's VST3 format gives for it, field by field (and, from the class
    ids, the deprecatedUid that the link does not carry). The host uses it on any JUCE version,
    so that a bundle that describes itself needs no scanner at all.

    The file is read where JUCE 8 reads it: Contents/Resources/moduleinfo.json, else
    Contents/moduleinfo.json, of the bundle (on Windows, of the bundle that holds the module
    file given). It comes from the plug-in and is untrusted: a regular file of at most 1 MiB,
    nested at most 16 levels deep, JSON as the VST3 SDK writes it (comments, trailing commas and
    single-quoted text are taken; other JSON5 forms, such as unquoted keys, are refused, and the
    module is scanned instead). Whatever the SDK's own reader would refuse (a key
    missing, one it does not know, a value of the wrong kind) fails too, and so does a file
    that describes no audio class: the module is then scanned, as JUCE 8 would load it.

    Stateless; any thread.
*/
struct ModuleInfo
{
    static constexpr size_t maxBytes = 1024 * 1024;
    static constexpr int maxDepth = 16;

    /** True when there is anything named moduleinfo.json where JUCE 8 would look for it (a
        file, a FIFO, a link to anything), which a scanner built on JUCE 8 would open.
    */
    static bool isPresent (const juce::File& module);

    /** The plug-ins that the module's moduleinfo.json describes. Fails, with the reason in a
        few words, when there is none, or it is refused, or it describes no audio class.
    */
    static juce::Result describe (const juce::String& module, juce::Array<juce::PluginDescription>& result);

    /** The descriptions in a moduleinfo.json's text, for a module at the path given. */
    static juce::Result describeFromText (const juce::String& module, const void* text, size_t size,
                                          juce::Array<juce::PluginDescription>& result);
};

} // namespace telvor::detail
