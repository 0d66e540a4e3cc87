#include "TestSupport.h"

// The README's snippets for hosts, as it shows them: each is taken from the README when the
// build is configured, and compiled here where the names it uses stand for what a host has.
#define TELVOR_SCANNER_EXECUTABLE TELVOR_SCANNER_PATH

using namespace telvor;

using ReadmeSnippets = ScannerTest;

// A whole scan, as telvor-scan runs it.
TEST_F (ReadmeSnippets, AWholeScanIsOneScanJob)
{
    TemporaryDirectory work;
    const auto cacheFolder = work.get();
    const juce::String folderOrModule = fixture ("FixtureThree").getFullPathName();
    telvor::ScanJob::Listener listener;

   #include "readme-snippets/scan-job.inc"

    ASSERT_EQ (outcome.results.size(), 1u);
    EXPECT_EQ (outcome.results[0].status, ScanResult::Status::ok);
    EXPECT_EQ (outcome.results[0].plugins.size(), 3);
    EXPECT_TRUE (outcome.hostFailure.wasOk());
    EXPECT_TRUE (cacheFolder.getChildFile ("cache.json").existsAsFile());
}

// The framework's plug-in list with our formats and our scanner: the list's own scan lists
// VST3 and CLAP modules, through scanners.
TEST_F (ReadmeSnippets, AHostsListScansOutOfProcessWithTwoLines)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    ASSERT_TRUE (clapFixture ("Two").copyFileTo (plugins.getChildFile ("Two.clap")));

    juce::AudioPluginFormatManager formats;
    juce::KnownPluginList knownPluginList;
    std::unique_ptr<juce::PluginListComponent> pluginListComponent;
    const juce::File deadMansPedal;
    juce::PropertiesFile* properties = nullptr;

   #include "readme-snippets/list-scanner.inc"

    ASSERT_EQ (formats.getNumFormats(), 2);

    for (int i = 0; i < formats.getNumFormats(); ++i)
    {
        auto& format = *formats.getFormat (i);
        juce::PluginDirectoryScanner directory (knownPluginList, format, juce::FileSearchPath (plugins.getFullPathName()), true, juce::File());

        for (juce::String name; directory.scanNextFile (true, name);) {}
    }

    // Scanned in scanners: the list's file names are those of the modules, and nothing of
    // theirs was loaded here.
    juce::StringArray listed;

    for (const auto& type : knownPluginList.getTypes())
        listed.add (type.pluginFormatName + " " + type.name);

    listed.sort (false);
    EXPECT_EQ (listed, juce::StringArray ("CLAP Fixture Comp", "CLAP Fixture Synth", "VST3 Fixture Alpha", "VST3 Fixture Bravo",
                                          juce::String::fromUTF8 ("VST3 Fixture \xc3\x87harlie \xce\xa9mega")));
    EXPECT_EQ (scanner.getOutcomes().size(), 2u);
    pluginListComponent.reset();
}

// What a host learns of each file, and what it decides.
TEST_F (ReadmeSnippets, AHostLearnsWhyAndDecidesWhatIsScanned)
{
    TemporaryDirectory work;
    juce::KnownPluginList knownPluginList;
    const auto file = moduleToScan (copyBundle (fixtureBundle ("FixtureCrash"), work.get(), "Crash")).getFullPathName();

   #include "readme-snippets/list-scanner-options.inc"

    juce::ignoreUnused (outcomes);
    ASSERT_TRUE (runMessagesUntil ([&] { return scanner.getNumScansInBackground() == 0; }, 30000));

    const auto outcome = scanner.getOutcome (file);
    ASSERT_TRUE (outcome.has_value());
    EXPECT_EQ (outcome->status, ScanResult::Status::crashed);
    EXPECT_TRUE (knownPluginList.getBlacklistedFiles().contains (file));
    EXPECT_EQ (options.scanners.rules.timeoutFor ("/plugins/Big Instrument.vst3", 1000), 300000);
    EXPECT_TRUE (options.scanners.rules.isSkipped ("/plugins/Broken/Any.vst3"));
}
