/*
 * Finds the installed modules of each format and clones them on disk under new names, returning
 * the paths that the benchmarks then scan.
 */
#include "BenchModules.h"

juce::StringArray BenchModules::zam()
{
    return ModuleFinder::findModules ({ "/usr/lib/vst3" }, nullptr, true, { ModuleFormat::vst3 });
}

juce::StringArray BenchModules::zamClap()
{
    return ModuleFinder::findModules ({ "/usr/lib/clap" }, nullptr, true, { ModuleFormat::clap });
}

juce::StringArray BenchModules::copies (const juce::StringArray& originals, const juce::File& directory, int copies)
{
    juce::StringArray modules;

    for (const auto& original : originals)
    {
        const juce::File source (original);

        for (int i = 0; i < copies; ++i)
        {
            // Numbering starts at 0: two copies of ZamComp.vst3 become ZamCompCopy0.vst3 and
            // ZamCompCopy1.vst3.
            const auto name = source.getFileNameWithoutExtension() + "Copy" + juce::String (i);
            const auto target = directory.getChildFile (name + source.getFileExtension());

            if (source.existsAsFile())
            {
                // copyFileTo does not create missing parent folders, whereas copyDirectoryTo below
                // does.
                directory.createDirectory();
                source.copyFileTo (target);
                modules.add (target.getFullPathName());
                continue;
            }

            source.copyDirectoryTo (target);

            // A VST3 bundle's binary on Linux must carry the bundle's own name to be found, so it
            // is renamed in place, within its architecture folder.
            for (const auto& so : target.findChildFiles (juce::File::findFiles, true, "*.so"))
                so.moveFileTo (so.getSiblingFile (name + ".so"));

            modules.add (target.getFullPathName());
        }
    }

    return modules;
}
