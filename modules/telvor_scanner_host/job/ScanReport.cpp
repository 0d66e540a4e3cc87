#include "ScanReport.h"

#include <map>
#include <set>
#include <tuple>

namespace telvor
{

juce::String ScanReport::asXmlText (const juce::String& text)
{
    // XML 1.0 allows no other control characters, not even written as references (which is
    // how the framework writes them), nor surrogates, U+FFFE, U+FFFF or anything past
    // U+10FFFF; a parser refuses the whole file.
    const auto allowed = [] (juce::juce_wchar c)
    {
        return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c < 0xd800) || (c >= 0xe000 && c <= 0x10ffff && c != 0xfffe && c != 0xffff);
    };

    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        result += allowed (c) ? c : (juce::juce_wchar) 0xfffd;
    }

    return result;
}

std::unique_ptr<juce::XmlElement> ScanReport::createPluginListXml (const std::vector<ScanResult>& results)
{
    // What KnownPluginList::addType(), addToBlacklist() and createXml() make of the results, in
    // time linear in their number: the list looks for a duplicate of each type among all it
    // holds, which took seconds for one shell module of a few thousand plug-ins. As the list,
    // a duplicate (same file, uid and deprecated uid) takes the place of the one before it,
    // each new type goes first, and a file is blacklisted once.
    std::vector<juce::PluginDescription> types;
    std::map<std::tuple<juce::String, int, int>, size_t> typeIndex;
    juce::StringArray blacklist;
    std::set<juce::String> blacklisted;

    for (const auto& result : results)
    {
        if (result.succeeded())
        {
            for (auto plugin : result.plugins)
            {
                for (auto* text : { &plugin.name, &plugin.descriptiveName, &plugin.pluginFormatName, &plugin.category,
                                    &plugin.manufacturerName, &plugin.version, &plugin.fileOrIdentifier })
                    *text = asXmlText (*text);

                const auto [it, isNew] = typeIndex.emplace (std::make_tuple (plugin.fileOrIdentifier, plugin.deprecatedUid, plugin.uniqueId),
                                                            types.size());

                if (isNew)
                    types.push_back (plugin);
                else
                    types[it->second] = plugin;
            }
        }
        else if (const auto id = asXmlText (result.file); result.failed() && blacklisted.insert (id).second)
        {
            blacklist.add (id);
        }
    }

    // Built from its end, since only a prepend takes the same time however long the list is:
    // the types, newest first, then the blacklist in order.
    auto xml = std::make_unique<juce::XmlElement> ("KNOWNPLUGINS");

    for (int i = blacklist.size(); --i >= 0;)
    {
        auto entry = std::make_unique<juce::XmlElement> ("BLACKLISTED");
        entry->setAttribute ("id", blacklist[i]);
        xml->prependChildElement (entry.release());
    }

    for (const auto& type : types)
        xml->prependChildElement (type.createXml().release());

    return xml;
}

juce::var ScanReport::createJsonReport (const std::vector<ScanResult>& results)
{
    std::map<juce::String, int> counts;
    std::map<juce::String, std::pair<int, int>> formats;
    juce::Array<juce::var> files;
    int numPlugins = 0;

    for (const auto& result : results)
    {
        ++counts[ScanResult::statusName (result.status)];
        numPlugins += result.plugins.size();
        auto& [formatFiles, formatPlugins] = formats[result.formatName()];
        ++formatFiles;
        formatPlugins += result.plugins.size();
        files.add (result.toJson());
    }

    auto* summary = new juce::DynamicObject();
    summary->setProperty ("files", (int) results.size());
    summary->setProperty ("plugins", numPlugins);

    for (const auto& [status, count] : counts)
        summary->setProperty (status, count);

    // Files and plug-ins of each format, under the format's name.
    auto* byFormat = new juce::DynamicObject();

    for (const auto& [name, figures] : formats)
    {
        auto* format = new juce::DynamicObject();
        format->setProperty ("files", figures.first);
        format->setProperty ("plugins", figures.second);
        byFormat->setProperty (name, format);
    }

    summary->setProperty ("formats", byFormat);

    auto* root = new juce::DynamicObject();
    root->setProperty ("summary", summary);
    root->setProperty ("files", files);
    return root;
}

} // namespace telvor
