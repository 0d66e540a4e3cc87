/*
 * Works out paths inside a VST3 bundle by joining and stripping folder names for the platform it
 * is built for. On Windows a module may be given as the bundle or as the file inside it, so the
 * functions first bring it to the form they need; elsewhere the module passes through unchanged.
 */
#include "Vst3Bundle.h"

#if JUCE_LINUX
 #include <sys/utsname.h>
#endif

namespace telvor
{

#if JUCE_WINDOWS
namespace
{
    juce::File innerModuleFile (const juce::File& bundle)
    {
        return bundle.getChildFile (Vst3Bundle::contentsFolder).getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
    }
}
#endif

juce::File Vst3Bundle::bundleOf (const juce::File& module)
{
   #if JUCE_WINDOWS
    // Three levels up from Name.vst3/Contents/x86_64-win/Name.vst3 is the outer Name.vst3. The
    // checks below keep a plain module file, which has no such folders around it, from being
    // mistaken for an inner one.
    const auto bundle = module.getParentDirectory().getParentDirectory().getParentDirectory();

    if (! module.isDirectory() && module.getParentDirectory().getParentDirectory().getFileName() == contentsFolder
         && bundle.hasFileExtension (".vst3"))
        return bundle;
   #endif

    return module;
}

juce::File Vst3Bundle::libraryOf (const juce::File& module)
{
    // On Windows this is already the module file inside a bundle, when there is one.
    const auto file = fileToScan (module);

    if (! file.isDirectory())
        return file;

   #if JUCE_MAC
    return file.getChildFile (contentsFolder).getChildFile ("MacOS").getChildFile (file.getFileNameWithoutExtension());
   #elif JUCE_WINDOWS
    return innerModuleFile (file);
   #else
    // The framework picks the library by the machine's name, as uname reports it.
    static const auto folder = []() -> juce::String
    {
        // Runs once, at the first call, and the result is kept; a machine of x86_64 gives the
        // folder x86_64-linux.
        struct utsname system;
        return uname (&system) == 0 ? juce::String (system.machine) + "-linux" : juce::String ("unknown-linux");
    }();

    return file.getChildFile (contentsFolder).getChildFile (folder).getChildFile (file.getFileNameWithoutExtension() + ".so");
   #endif
}

juce::File Vst3Bundle::fileToScan (const juce::File& module)
{
   #if JUCE_WINDOWS
    // A bundle folder without the inner file falls through and is returned itself.
    if (module.isDirectory())
        if (const auto inner = innerModuleFile (module); inner.existsAsFile())
            return inner;
   #endif

    return module;
}

juce::Array<juce::File> Vst3Bundle::descriptionPlaces (const juce::File& module)
{
    const auto contents = bundleOf (module).getChildFile (contentsFolder);
    return { contents.getChildFile (resourcesFolder).getChildFile (descriptionFile), contents.getChildFile (descriptionFile) };
}

} // namespace telvor
