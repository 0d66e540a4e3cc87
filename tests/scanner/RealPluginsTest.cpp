/*
 * Scans the installed zam-plugins modules both in this process and through one scanner process,
 * and expects the same descriptions in the same order.
 */
#include "TestSupport.h"

using namespace telvor;

using RealPluginsTest = ScannerTest;

TEST_F (RealPluginsTest, ScannerGivesWhatAnInProcessScanGives)
{
    const auto files = zamModules();
    ASSERT_GE (files.size(), 10) << "the zam-plugins modules are not in " << zamFolder().getFullPathName();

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
        // One PLUG per description plus the closing DONE. A file without plugins would be answered
        // by ERR and DONE instead, hence the check above that something was found.
        ASSERT_EQ (replies.size(), (size_t) expected.size() + 1);
        EXPECT_EQ (replies.back().type, "DONE");

        for (int i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (replies[(size_t) i].type, "PLUG");
            expectSameLinkFields (replies[(size_t) i].plugin, *expected[i]);
        }
    }

    quitAndWait (*scanner);
}
