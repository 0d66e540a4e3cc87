#pragma once

#include "../types/ModuleFormat.h"

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** Finds the VST3 and CLAP modules under files and folders. A VST3 module is a .vst3 bundle (a
    folder) or a .vst3 file; a CLAP module is a .clap file (on macOS a bundle too); other files
    are not modules, and a bundle's insides are not searched. Folders
    are followed through symbolic links, each real folder once, so a link that loops back ends
    the search there, and at most 32 levels deep, with at most a million entries looked at in
    each. On Windows a bundle stands for the module file inside it
    (Name.vst3/Contents/x86_64-win/Name.vst3), which is what the framework loads there.

    Names are read as the system spells them (NativePath), never through the framework's
    folder listing, which writes past its buffer for a name that is not UTF-8. A module whose
    path is not text cannot be handed to a scanner (nor to the framework): it is not among the
    modules found, but named apart, escaped. Stateless; any thread.
*/
struct ModuleFinder
{
    /** The modules in or under the given paths, as the files to hand a scanner, sorted and
        without duplicates. A path that is itself a module is taken as it is; one that does not
        exist is skipped. Modules whose paths are not text are added to notText, if given, as
        NativePath::toDisplayText() writes them, sorted. Without searchSubfolders, only the
        entries of each folder given are looked at. Only modules of the formats given are found.
    */
    static juce::StringArray findModules (const juce::StringArray& paths, juce::StringArray* notText = nullptr,
                                          bool searchSubfolders = true,
                                          const std::vector<ModuleFormat>& formats = ModuleFormat::all());

    /** The most entries of one folder that the search looks at. */
    static constexpr int maxEntriesPerFolder = 1000000;

    /** True for an existing module of one of the formats given (the name is what counts, in
        any case; a name that is only ".vst3" or ".clap" is a folder of modules, as ~/.vst3 is).
    */
    static bool isModule (const juce::File& file, const std::vector<ModuleFormat>& formats = ModuleFormat::all());

    /** The file that a scanner is handed for a module: on Windows the module file inside a
        bundle, when the bundle has one for this architecture; elsewhere the module itself.
    */
    static juce::File fileToScan (const juce::File& module);

    /** The library that loading the module maps: the module file itself, or the one for this
        system inside a bundle (which need not exist). Looks at nothing but the module.
    */
    static juce::File libraryFile (const juce::File& module);

    /** The size in bytes of libraryFile() (0 when there is none). A single look at the file
        system, however big the bundle.
    */
    static juce::int64 librarySize (const juce::File& module);

    /** How deep the search goes below each folder it is given. */
    static constexpr int deepestLevel = 32;

    /** The standard folders of this system for the formats given: for CLAP, those that the
        CLAP_PATH variable lists, then the standard ones.
    */
    static juce::StringArray defaultLocations (const std::vector<ModuleFormat>& formats = ModuleFormat::all());
};

} // namespace telvor::detail
