#include "TestSupport.h"

// The KnownPluginList scanner in front of a stand-in scanner that misbehaves on purpose
// (tests/hostile): each module keeps its own result, and what a plug-in calls itself reaches
// the host's list escaped and bounded.

using namespace telvor;

namespace
{
    constexpr int timeoutSeconds = 3;

    // Scans a folder as PluginListComponent does, one file after another on this thread.
    void scanFolderForList (juce::KnownPluginList& list, const juce::File& folder)
    {
        juce::VST3PluginFormat format;
        juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFullPathName()), true, juce::File());

        for (juce::String name; scanner.scanNextFile (true, name);) {}
    }
}

TEST (HostileScannerInAList, AHostsPluginListKeepsEachModulesOwnResultAndBlamesNoModuleForTheHost)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    for (const auto* name : { "crash.vst3", "wrong-file.vst3", "flood-plugs.vst3", "extra-answer.vst3", "honest.vst3", "control-error.vst3" })
        ASSERT_TRUE (plugins.getChildFile (name).create());

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = hostileScannerExecutable();
    options.scanners.logDirectory = work.get().getChildFile ("logs");
    options.scanners.timeoutMs = timeoutSeconds * 1000;

    {
        juce::KnownPluginList list;
        auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
        auto* scanner = owned.get();
        list.setCustomScanner (std::move (owned));
        scanFolderForList (list, plugins);

        // What a host may show of an outcome is safe to show: no control character, and
        // bounded, however the scanner wrote it.
        const auto outcome = scanner->getOutcome (plugins.getChildFile ("control-error.vst3").getFullPathName());
        ASSERT_TRUE (outcome.has_value());
        EXPECT_EQ (outcome->status, ScanResult::Status::error);
        EXPECT_TRUE (outcome->reason.startsWith ("Evil")) << outcome->reason;
        EXPECT_LE (outcome->reason.length(), 2100);

        for (const auto& shown : scanner->getOutcomes())
            for (const auto& text : { shown.reason, shown.diagnosis })
                for (auto c : text)
                    EXPECT_TRUE ((c >= 0x20 && c != 0x7f) || c == '\n') << "a control character in: " << text;

        juce::StringArray listed;

        for (const auto& type : list.getTypes())
        {
            EXPECT_EQ (type.name, "Honest " + juce::File (type.fileOrIdentifier).getFileNameWithoutExtension());
            listed.add (juce::File (type.fileOrIdentifier).getFileName());
        }

        listed.sort (false);
        EXPECT_EQ (listed, juce::StringArray ("extra-answer.vst3", "honest.vst3"));

        auto blacklisted = list.getBlacklistedFiles();
        blacklisted.sort (false);
        EXPECT_EQ (blacklisted, juce::StringArray (plugins.getChildFile ("control-error.vst3").getFullPathName(),
                                                   plugins.getChildFile ("crash.vst3").getFullPathName(),
                                                   plugins.getChildFile ("flood-plugs.vst3").getFullPathName(),
                                                   plugins.getChildFile ("wrong-file.vst3").getFullPathName()));
    }

    // A host that forgot to install the scanner: no file is listed or blacklisted, and the
    // host hears of it once.
    options.scanners.executable = work.get().getChildFile ("not-installed");
    juce::StringArray told;
    options.onHostFailure = [&told] (const juce::Result& r) { told.add (r.getErrorMessage()); };

    auto scanner = std::make_unique<OutOfProcessPluginScanner> (options);
    auto* scannerUsed = scanner.get();
    juce::KnownPluginList list;
    list.setCustomScanner (std::move (scanner));
    scanFolderForList (list, plugins);

    EXPECT_EQ (list.getNumTypes(), 0);
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    ASSERT_EQ (told.size(), 1);
    EXPECT_TRUE (told[0].startsWith ("could not start " + options.scanners.executable.getFullPathName())) << told[0];
    EXPECT_TRUE (scannerUsed->getHostFailure().failed());
}

// A JUCE host's list draws what a plug-in calls itself as it is: it gets it escaped and
// bounded, as the terminal does. Outcomes a host saved come back as bounded as they went: an
// entry that names no plausible file, or no status, is passed over.
TEST (HostileScannerInAList, WhatAPlugInCallsItselfReachesAHostsListEscapedAndRestoredOutcomesAreBounded)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE (plugins.getChildFile ("control-names.vst3").create());

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = hostileScannerExecutable();
    options.scanners.logDirectory = work.get().getChildFile ("logs");
    options.scanners.timeoutMs = timeoutSeconds * 1000;

    juce::KnownPluginList list;
    auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
    auto* scanner = owned.get();
    list.setCustomScanner (std::move (owned));
    scanFolderForList (list, plugins);

    ASSERT_EQ (list.getNumTypes(), 1);
    const auto listed = list.getTypes()[0];
    EXPECT_TRUE (listed.name.startsWith ("Evil\\x1B]0;owned\\x07 Name")) << listed.name;
    EXPECT_TRUE (listed.manufacturerName.contains ("\\u202E")) << listed.manufacturerName;

    for (const auto& text : { listed.name, listed.descriptiveName, listed.manufacturerName, listed.version, listed.category })
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            EXPECT_FALSE (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x202e) << "a raw U+" << juce::String::toHexString ((int) c);
        }

    juce::XmlElement saved ("TELVORSCANOUTCOMES");
    const auto add = [&] (const juce::String& file, const juce::String& status)
    {
        auto* e = saved.createNewChildElement ("OUTCOME");
        e->setAttribute ("file", file);
        e->setAttribute ("status", status);
        e->setAttribute ("reason", "a reason");
    };

    const auto kept = plugins.getChildFile ("Kept.vst3").getFullPathName();
    add (kept, "crashed");
    add ("/" + juce::String::repeatedString ("x", 100000) + ".vst3", "crashed");
    add (plugins.getChildFile ("NoStatus.vst3").getFullPathName(), "exploded");
    add ({}, "crashed");
    scanner->restoreOutcomesFromXml (saved);

    const auto restored = scanner->getOutcomes();
    ASSERT_EQ (restored.size(), 1u);
    EXPECT_EQ (restored[0].file, kept);
    EXPECT_EQ (restored[0].status, ScanResult::Status::crashed);
}
