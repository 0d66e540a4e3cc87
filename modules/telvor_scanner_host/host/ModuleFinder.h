#pragma once

#include <juce_core/juce_core.h>

/** Finds the VST3 modules under files and folders. A module is a .vst3 bundle (a folder) or a
    .vst3 file; other files are not modules, and a bundle's insides are not searched. Folders
    are followed through symbolic links, each real folder once, so a link that loops back ends
    the search there. On Windows a bundle stands for the module file inside it
    (Name.vst3/Contents/x86_64-win/Name.vst3), which is what the framework loads there.
    Stateless; any thread.
*/
struct ModuleFinder
{
    /** The modules in or under the given paths, as the files to hand a scanner, sorted and
        without duplicates. A path that is itself a module is taken as it is; one that does not
        exist is skipped.
    */
    static juce::StringArray findModules (const juce::StringArray& paths);

    /** True for a .vst3 bundle or file (the name is what counts, in any case; a name that is
        only ".vst3" is a folder of modules, as ~/.vst3 is).
    */
    static bool isModule (const juce::File& file);

    /** The file that a scanner is handed for a module: on Windows the module file inside a
        bundle, when the bundle has one for this architecture; elsewhere the module itself.
    */
    static juce::File fileToScan (const juce::File& module);

    /** A module's size in bytes and its newest modification time (ms since 1970): the file's,
        or for a bundle the sum of its files' sizes and the newest time in it, so that a module
        rebuilt inside an unchanged folder still counts as changed.
    */
    struct Footprint
    {
        juce::int64 size = 0, modified = 0;
    };

    /** The module's footprint; all zero when it does not exist. */
    static Footprint footprintOf (const juce::File& module);

    /** The standard VST3 folders of this system. */
    static juce::StringArray defaultLocations();
};
