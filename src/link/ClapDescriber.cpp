#include "link/ClapDescriber.h"
#include "link/ClapAbi.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

using telvor::ClapModule;

namespace
{
    // A descriptor's text is read to its zero byte, never further than the bound: the pointer
    // is the plug-in's, and so is what it points to.
    juce::String textOf (const char* text)
    {
        if (text == nullptr)
            return {};

        size_t length = 0;

        while (length < ClapModule::maxTextBytes && text[length] != 0)
            ++length;

        return telvor::Utf8Text::fromBytes (text, length);
    }

    // The list ends at a null pointer, which a module may never give: no more entries are read
    // than may be kept. A feature is a word; one that holds a line break would arrive as two.
    juce::StringArray featuresOf (const char* const* features)
    {
        juce::StringArray list;

        for (int i = 0; features != nullptr && i < ClapModule::maxFeatures && features[i] != nullptr; ++i)
            if (const auto feature = textOf (features[i]); feature.isNotEmpty() && ! feature.containsAnyOf ("\r\n"))
                list.add (feature);

        return list;
    }

    juce::String versionOf (const telvor_clap_version& v)
    {
        return juce::String (v.major) + "." + juce::String (v.minor) + "." + juce::String (v.revision);
    }

    const std::pair<const char*, const char*> mainCategories[] =
    {
        { "instrument",   "Instrument" },
        { "audio-effect", "Effect" },
        { "note-effect",  "Note Effect" },
        { "analyzer",     "Analyzer" },
        { "note-detector", "Note Detector" },
    };

    const char* mainCategoryOf (const juce::String& feature)
    {
        for (const auto& [name, category] : mainCategories)
            if (feature == name)
                return category;

        return nullptr;
    }
}

juce::String ClapDescriber::categoryFor (const juce::StringArray& features)
{
    juce::String main, sub;

    for (const auto& feature : features)
    {
        if (const auto* category = mainCategoryOf (feature))
        {
            if (main.isEmpty())
                main = category;
        }
        else if (sub.isEmpty())
        {
            sub = feature;
        }
    }

    if (main.isEmpty())
        return sub;

    return sub.isEmpty() ? main : main + "|" + sub;
}

namespace
{
    // What a module threw that was not a std::exception, thrown on as such.
    struct ForeignException {};

    // Every descriptor of the module's plug-in factory, between its entry's init() and deinit().
    juce::Result describeFactory (const telvor_clap_plugin_entry& entry, const juce::File& module, std::vector<ClapDescriber::Plugin>& plugins)
    {
        const auto path = module.getFullPathName();
        const auto* factory = entry.get_factory != nullptr
                                  ? static_cast<const telvor_clap_plugin_factory*> (entry.get_factory (ClapModule::pluginFactoryId))
                                  : nullptr;

        if (factory == nullptr || factory->get_plugin_count == nullptr || factory->get_plugin_descriptor == nullptr)
            return juce::Result::fail ("the module has no plug-in factory");

        const auto count = juce::jmin (factory->get_plugin_count (factory), ClapModule::maxPlugins);

        for (juce::uint32 i = 0; i < count; ++i)
        {
            const auto* d = factory->get_plugin_descriptor (factory, i);

            if (d == nullptr)
                continue;

            ClapDescriber::Plugin plugin;
            plugin.extras.pluginId = textOf (d->id);
            plugin.extras.formatVersion = versionOf (d->clap_version);
            plugin.extras.features = featuresOf (d->features);

            auto& description = plugin.description;
            description.name = textOf (d->name);
            description.descriptiveName = textOf (d->description);
            description.pluginFormatName = ClapModule::formatName;
            description.manufacturerName = textOf (d->vendor);
            description.version = textOf (d->version);
            description.fileOrIdentifier = path;
            description.category = ClapDescriber::categoryFor (plugin.extras.features);
            description.isInstrument = plugin.extras.features.contains (ClapModule::instrumentFeature);
            description.uniqueId = description.deprecatedUid = ClapModule::uniqueIdFor (plugin.extras.pluginId);
            description.lastFileModTime = module.getLastModificationTime();
            description.lastInfoUpdateTime = juce::Time::getCurrentTime();

            // Without its id a plug-in cannot be asked for, so it is left out; without a name it
            // is shown by its id.
            if (description.name.isEmpty())
                description.name = plugin.extras.pluginId;

            if (plugin.extras.pluginId.isNotEmpty())
                plugins.push_back (std::move (plugin));
        }

        return juce::Result::ok();
    }
}

juce::Result ClapDescriber::describe (const juce::File& module, std::vector<Plugin>& plugins)
{
    plugins.clear();
    const auto path = module.getFullPathName();
    juce::DynamicLibrary library;

    // Why a library cannot be loaded, or has no entry, is for LibraryProbe to find out, as it
    // does for VST3 modules: here such a module simply has no plug-ins.
    if (! library.open (path))
        return juce::Result::ok();

    const auto* entry = static_cast<const telvor_clap_plugin_entry*> (library.getFunction (ClapModule::entrySymbol));

    if (entry == nullptr)
        return juce::Result::ok();

    if (entry->clap_version.major < 1)
        return juce::Result::fail ("the module was built for CLAP " + versionOf (entry->clap_version) + ", before 1.0");

    if (entry->init == nullptr || ! entry->init (path.toRawUTF8()))
        return juce::Result::fail ("the module's entry refused to start (init returned false)");

    // From here on deinit() is owed, whatever the factory does, an exception from its code
    // included. What it threw is not thrown on: it belongs to the module's run-time, which on
    // Windows is a copy of its own that cannot rethrow here; its text goes on in one of ours.
    auto result = juce::Result::ok();
    std::optional<std::string> threw;
    bool threwSomethingElse = false;

    try
    {
        result = describeFactory (*entry, module, plugins);
    }
    catch (const std::exception& e)
    {
        threw = e.what();
    }
    catch (...)
    {
        threwSomethingElse = true;
    }

    if (entry->deinit != nullptr)
        entry->deinit();

    if (threw.has_value())
        throw std::runtime_error (*threw);

    if (threwSomethingElse)
        throw ForeignException();

    return result;
}
