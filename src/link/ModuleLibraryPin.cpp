#include "ModuleLibraryPin.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#if JUCE_LINUX
 #include <dlfcn.h>
 #include <link.h>

 #include <set>
 #include <utility>
 #include <string>
 #include <vector>
#endif

ModuleLibraryPin::ModuleLibraryPin ([[maybe_unused]] const juce::String& bundlePath)
{
   #if JUCE_LINUX
    // Where the format finds a bundle's library (a CLAP module is its own), opened with the
    // flags the module is opened with, so that both get the same handle.
    const juce::File bundle (bundlePath);
    const auto isClap = telvor::ClapModule::hasModuleName (bundle.getFileName());
    const auto library = isClap ? bundle : telvor::Vst3Bundle::libraryOf (bundle);

    if ((isClap || bundle.isDirectory()) && library.existsAsFile())
        module = dlopen (library.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW);
   #endif
}

ModuleLibraryPin::~ModuleLibraryPin()
{
    release();
}

void ModuleLibraryPin::release()
{
   #if JUCE_LINUX
    if (module == nullptr)
        return;

    std::vector<std::string> loaded;

    dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* names)
    {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
            static_cast<std::vector<std::string>*> (names)->push_back (info->dlpi_name);

        return 0;
    }, &loaded);

    // One more reference on each library, never given back; each is taken once.
    static std::set<std::string> kept;

    for (const auto& name : loaded)
    {
        if (kept.count (name) > 0)
            continue;

        auto* handle = dlopen (name.c_str(), RTLD_LAZY | RTLD_NOLOAD);

        if (handle == module)
            dlclose (handle);
        else if (handle != nullptr)
            kept.insert (name);
    }

    dlclose (std::exchange (module, nullptr));
   #endif
}
