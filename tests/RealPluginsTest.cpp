/*
 * Scans each VST3 module found under /usr/lib/vst3 twice, once in this process and once through a
 * linked scanner process, and compares the two results field by field. The in-process result is
 * the reference. One scanner serves all the files in turn and is told to quit after the last.
 */
#include "TestSupport.h"

namespace
{
    juce::StringArray zamPlugins()
    {
        juce::VST3PluginFormat format;
        return format.searchPathsForPlugins (juce::FileSearchPath ("/usr/lib/vst3"), true, false);
    }
}

using RealPluginsTest = ScannerTest;

TEST_F (RealPluginsTest, ScannerGivesWhatAnInProcessScanGives)
{
    const auto files = zamPlugins();
    ASSERT_GE (files.size(), 10) << "zam-plugins is not installed";

    juce::VST3PluginFormat format;
    auto scanner = launchLinked();

    for (const auto& file : files)
    {
        SCOPED_TRACE (file);
        juce::OwnedArray<juce::PluginDescription> expected;
        format.findAllTypesForFile (expected, file);
        ASSERT_FALSE (expected.isEmpty());

        scanner->sendScanRequest ("VST3", file);
        const auto replies = readUntilDone (*scanner);
        // Each expected description brings one PLUG reply and the file ends with DONE, so three
        // descriptions make four replies. Asserting the count here also keeps replies[i] below in
        // range.
        ASSERT_EQ (replies.size(), (size_t) expected.size() + 1);
        EXPECT_EQ (replies.back().type, "DONE");

        for (int i = 0; i < expected.size(); ++i)
        {
            const auto& got = replies[(size_t) i].plugin;
            const auto& want = *expected[i];
            EXPECT_EQ (replies[(size_t) i].type, "PLUG");
            EXPECT_EQ (got.name, want.name);
            EXPECT_EQ (got.pluginFormatName, want.pluginFormatName);
            EXPECT_EQ (got.manufacturerName, want.manufacturerName);
            EXPECT_EQ (got.version, want.version);
            EXPECT_EQ (got.fileOrIdentifier, want.fileOrIdentifier);
            EXPECT_EQ (got.uniqueId, want.uniqueId);
            EXPECT_EQ (got.isInstrument, want.isInstrument);
            EXPECT_EQ (got.category, want.category);
        }
    }

    quitAndWait (*scanner);
}
