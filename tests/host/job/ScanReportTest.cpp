#include "TestSupport.h"

using namespace telvor;

TEST (ScanReport, IsTheFrameworksOwnListWrittenInTimeLinearInItsSize)
{
    // The list as the framework writes it, for results with a duplicate description, a failed
    // module twice and one that succeeded.
    const auto plugin = [] (const juce::String& file, const juce::String& name, int uid)
    {
        juce::PluginDescription d;
        d.name = d.descriptiveName = name;
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = file;
        d.uniqueId = uid;
        d.deprecatedUid = uid + 1;
        return d;
    };

    const auto result = [] (const juce::String& file, ScanResult::Status status, juce::Array<juce::PluginDescription> plugins)
    {
        ScanResult r;
        r.file = file;
        r.status = status;
        r.plugins = plugins;
        return r;
    };

    const std::vector<ScanResult> results
    {
        result ("/a.vst3", ScanResult::Status::ok, { plugin ("/a.vst3", "One", 1), plugin ("/a.vst3", "Two", 2), plugin ("/a.vst3", "One again", 1) }),
        result ("/b.vst3", ScanResult::Status::crashed, {}),
        result ("/c.vst3", ScanResult::Status::ok, { plugin ("/c.vst3", "Three", 3) }),
        result ("/b.vst3", ScanResult::Status::error, {}),
    };

    juce::KnownPluginList list;

    for (const auto& r : results)
    {
        if (r.succeeded())
            for (const auto& p : r.plugins)
                list.addType (p);
        else
            list.addToBlacklist (r.file);
    }

    EXPECT_EQ (ScanReport::createPluginListXml (results)->toString(), list.createXml()->toString());

    // Shells hold thousands of plug-ins, and come from the cache on every run: two of 8,192
    // took 15.8 s when the list was built through the framework's own list.
    std::vector<ScanResult> shells;

    for (const auto* file : { "/shell-1.vst3", "/shell-2.vst3" })
    {
        juce::Array<juce::PluginDescription> many;

        for (int i = 0; i < 8192; ++i)
            many.add (plugin (file, "Plug-in " + juce::String (i), i));

        shells.push_back (result (file, ScanResult::Status::ok, many));
    }

    const auto text = ScanReport::createPluginListXml (shells)->toString();
    EXPECT_EQ (text.indexOf ("<PLUGIN "), text.indexOf ("<PLUGIN name=\"Plug-in 8191\""));

    // Linear, not quadratic: twice the descriptions take about twice the time, where the
    // framework's list took four times. Compared with each other rather than with a clock,
    // since a sanitized build on a busy machine is many times slower; the fastest of three
    // runs of each, alternated, keeps a slow spell from deciding.
    const auto fastest = [] (const std::vector<ScanResult>& r, double& best)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        ScanReport::createPluginListXml (r);
        best = juce::jmin (best, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);
    };

    const std::vector<ScanResult> one { shells[0] };
    double oneSeconds = 1.0e9, twoSeconds = 1.0e9;

    for (int round = 0; round < 3; ++round)
    {
        fastest (one, oneSeconds);
        fastest (shells, twoSeconds);
    }

    std::cout << "  8,192 descriptions written as the list in " << juce::String (oneSeconds, 3) << " s, 16,384 in "
              << juce::String (twoSeconds, 3) << " s" << std::endl;
    EXPECT_LT (twoSeconds, 3.0 * oneSeconds);
}
