#include "TestSupport.h"

#include <telvor_scanner_host/files/ModuleInfo.h>

#include <telvor_scanner_host/telvor_scanner_host.h>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
#endif

// Bundles that describe themselves in a moduleinfo.json (VST3 SDK 3.7.5 and later): from JUCE
// 7.0.6 the framework's VST3 format describes such a bundle from that file without loading its
// library, and so does the host here, on any JUCE version, without starting a scanner at all.

using namespace telvor;
using namespace telvor::detail;

namespace
{
   #if JUCE_MAJOR_VERSION >= 8 && ! JUCE_WINDOWS
    constexpr bool scannerReadsModuleInfo = true;
   #else
    constexpr bool scannerReadsModuleInfo = false;
   #endif

    // What a scan request names for a fixture that describes itself.
    juce::String describedModule (const juce::String& name)
    {
        return moduleToScan (fixtureBundle ("ModuleInfo" + name)).getFullPathName();
    }

    juce::Array<juce::PluginDescription> pluginsOf (const std::vector<Reply>& replies)
    {
        juce::Array<juce::PluginDescription> plugins;

        for (const auto& r : replies)
            if (r.type == ScannerMessages::pluginType)
                plugins.add (r.plugin);

        return plugins;
    }

    // The fields a description carries across the link, but the file, which differs between
    // the bundles compared.
    void expectSameButTheFile (juce::Array<juce::PluginDescription> actual, juce::PluginDescription expected, const juce::String& file)
    {
        expected.fileOrIdentifier = file;

        for (auto& a : actual)
            if (a.name == expected.name)
                return expectSameLinkFields (a, expected);

        ADD_FAILURE() << "no plug-in named " << expected.name;
    }
}

class ModuleInfoTest  : public ScannerTest
{
protected:
    // A scanner's replies for one module, and whether the scanner crashed on it.
    std::vector<Reply> scanWithScanner (const juce::String& module, bool& crashed)
    {
        auto scanner = launchLinked();
        scanner->sendScanRequest ("VST3", module);
        auto replies = readUntilDone (*scanner);

        // Replies that end without DONE end with the scanner's death, which the system may
        // take a moment to finish after the link broke (Wine takes long enough to be seen):
        // the end is waited for, not looked at once.
        const auto answered = ! replies.empty() && replies.back().type == ScannerMessages::doneType;
        crashed = ! answered && scanner->getProcess().waitForExit (20000) && endedByCrash (scanner->getProcess());

        if (! crashed)
            quitAndWait (*scanner);

        return replies;
    }

    // What loading the library gives: the same library, in a bundle without a moduleinfo.json.
    juce::Array<juce::PluginDescription> loaded()
    {
        bool crashed = false;
        const auto plugins = pluginsOf (scanWithScanner (fixture ("FixtureDescribed").getFullPathName(), crashed));
        EXPECT_EQ (plugins.size(), 2);
        return plugins;
    }
};

TEST_F (ModuleInfoTest, TheScannerDescribesABundleThatDescribesItselfAsItsFrameworkDoes)
{
    const auto byLoading = loaded();

    struct Row { const char* name; bool crashesWhenLoaded; bool describedByItsFile; };

    // A scanner built on JUCE 8 reads the file where it can; one on 7.0.5 always loads.
    const Row rows[] =
    {
        { "Agrees",  false, scannerReadsModuleInfo },
        { "Crashes", true,  scannerReadsModuleInfo },
        { "Broken",  false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        bool crashed = false;
        const auto module = describedModule (row.name);
        const auto replies = scanWithScanner (module, crashed);

        if (row.crashesWhenLoaded && ! row.describedByItsFile)
        {
            EXPECT_TRUE (crashed);
            continue;
        }

        EXPECT_FALSE (crashed);
        ASSERT_EQ (replies.size(), 3u);
        EXPECT_EQ (replies[2].type, ScannerMessages::doneType);

        // Where the file agrees with the library, every field is what loading gives.
        for (const auto& expected : byLoading)
            expectSameButTheFile (pluginsOf (replies), expected, module);
    }
}

TEST_F (ModuleInfoTest, TheHostReadsWhatJuce8sFormatReadsFieldByField)
{
    const auto byLoading = loaded();

    for (const auto* name : { "Agrees", "Crashes" })
    {
        SCOPED_TRACE (name);
        const auto module = describedModule (name);
        juce::Array<juce::PluginDescription> described;
        const auto read = ModuleInfo::describe (module, described);
        ASSERT_TRUE (read.wasOk()) << read.getErrorMessage();
        ASSERT_EQ (described.size(), 2);

        for (const auto& expected : byLoading)
            expectSameButTheFile (described, expected, module);

       #if JUCE_MAJOR_VERSION >= 8 && ! JUCE_WINDOWS
        // The framework's own reading, in this process: every field, the deprecatedUid that the
        // link does not carry among them. It loads nothing for a bundle that describes itself.
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> framework;
        format.findAllTypesForFile (framework, module);
        ASSERT_EQ (framework.size(), 2);

        for (auto* f : framework)
        {
            const auto ours = std::find_if (described.begin(), described.end(), [&] (const auto& d) { return d.name == f->name; });
            ASSERT_NE (ours, described.end());
            expectSameLinkFields (*ours, *f);
            EXPECT_EQ (ours->deprecatedUid, f->deprecatedUid);
            EXPECT_EQ (ours->descriptiveName, f->descriptiveName);
            EXPECT_EQ (ours->lastFileModTime, f->lastFileModTime);
            EXPECT_EQ (ours->numInputChannels, f->numInputChannels);
            EXPECT_EQ (ours->numOutputChannels, f->numOutputChannels);
        }
       #endif
    }

    juce::Array<juce::PluginDescription> broken;
    const auto read = ModuleInfo::describe (describedModule ("Broken"), broken);
    EXPECT_TRUE (read.failed());
    EXPECT_TRUE (read.getErrorMessage().startsWith ("its moduleinfo.json cannot be read")) << read.getErrorMessage();
    EXPECT_TRUE (broken.isEmpty());
}

TEST_F (ModuleInfoTest, TakesWhatTheSdksReaderTakesAndRefusesWhatItRefuses)
{
    const auto agrees = sourceFile ("tests/fixtures/moduleinfo/agrees.json").loadFileAsString();

    struct Row
    {
        const char* what;
        std::string text;
        bool taken;
        bool takenByTheSdk;   // where the two differ, on purpose: what is refused here is scanned
    };

    const auto without = [&] (const juce::String& part) { return agrees.replace (part, "").toStdString(); };
    const auto with = [&] (const juce::String& part, const juce::String& instead) { return agrees.replace (part, instead).toStdString(); };
    const auto notText = juce::String ("Described Delay").toStdString();
    auto invalidUtf8 = agrees.toStdString();
    invalidUtf8.replace (invalidUtf8.find (notText), notText.size(), "Described \xc3" "Delay");

    const Row rows[] =
    {
        { "as the SDK writes it",          agrees.toStdString(),                                                   true,  true },
        { "strict JSON",                   agrees.replace (",\n      ],", "\n      ],").replace (",\n    },", "\n    },")
                                                 .replace (",\n  ],", "\n  ],").replace (",\n  },", "\n  },")
                                                 .replace ("    /* Not an audio class: not a plug-in of its own. */\n", "")
                                                 .fromFirstOccurrenceOf ("\n", false, false).toStdString(),        true,  true },
        { "an unknown factory key",        with ("\"URL\": \"\",", "\"URL\": \"\", \"Whatever\": 1,"),           true,  true },
        { "a compatibility list",          with ("\"Classes\": [", "\"Compatibility\": [ { \"New\": \"77777777222222223333333344444441\", "
                                                                   "\"Old\": [ \"88888888222222223333333344444441\" ] } ], \"Classes\": ["), true, true },
        { "no factory info",               with ("\"Factory Info\"", "\"Factory Elsewhere\""),                     false, false },
        { "an unknown key",                with ("\"Version\": \"1.2.3\",\n  \"Factory", "\"Version\": \"1.2.3\",\n  \"Colour\": \"red\",\n  \"Factory"), false, false },
        { "a class without its SDK",       without ("      \"SDKVersion\": \"VST 3.7\",\n"),                       false, false },
        { "a class key it may not hold",   with ("\"Class Flags\": 0,", "\"Class Flags\": 0, \"Colour\": 1,"),   false, false },
        { "flags as text",                 with ("\"Class Flags\": 0,", "\"Class Flags\": \"0\","),              false, false },
        { "cardinality not whole, read as its whole part", with ("\"Cardinality\": 2147483647,", "\"Cardinality\": 1.5,"), true, true },
        { "cardinality too large",         with ("\"Cardinality\": 2147483647,", "\"Cardinality\": 2147483648,"), false, false },
        { "an unknown flag",               with ("\"Unicode\": true,", "\"Unicode\": true, \"Fast\": true,"),     false, false },
        { "a flag that is not true or false", with ("\"Unicode\": true,", "\"Unicode\": 1,"),                    false, false },
        { "a sub category that is a number", with ("\"Delay\",", "7,"),                                          false, false },
        { "a snapshot without a path",     with ("\"Snapshots\": [\n      ],", "\"Snapshots\": [ { \"Scale Factor\": 1 } ],"), false, false },
        { "a compatibility entry without old ids", with ("\"Classes\": [", "\"Compatibility\": [ { \"New\": \"77777777222222223333333344444441\" } ], \"Classes\": ["), false, false },
        { "no audio class",                with ("\"Audio Module Class\"", "\"Component Controller Class\""),     false, false },
        { "class ids that are not 32 characters", agrees.replace ("3333333344444441\"", "333333334444441\"").replace ("3333333344444442\"", "333333334444442\"").toStdString(), false, false },
        { "cut short",                     agrees.substring (0, 600).toStdString(),                                false, false },
        { "not UTF-8",                     invalidUtf8,                                                            false, true },
        { "single quotes (JSON5)",         with ("\"Fx\",", "'Fx',"),                                              true,  true },
        { "an unquoted key (JSON5)",       with ("\"Cardinality\":", "Cardinality:"),                               false, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        juce::Array<juce::PluginDescription> described;
        const auto& text = row.text;
        const auto read = ModuleInfo::describeFromText ("/nowhere/Fixture.vst3", text.data(), text.size(), described);
        EXPECT_EQ (read.wasOk(), row.taken) << read.getErrorMessage();

       #if JUCE_MAJOR_VERSION >= 8 && ! JUCE_WINDOWS
        // The framework's reading, on a bundle whose library holds no audio class: it lists
        // plug-ins only if it took the file.
        TemporaryDirectory work;
        const auto bundle = copyBundle (fixtureBundle ("FixtureEmpty"), work.get(), "Variant");
        ASSERT_TRUE (bundle.getChildFile ("Contents/Resources").createDirectory());
        ASSERT_TRUE (bundle.getChildFile ("Contents/Resources/moduleinfo.json").replaceWithData (text.data(), text.size()));

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> framework;
        format.findAllTypesForFile (framework, bundle.getFullPathName());
        EXPECT_EQ (! framework.isEmpty(), row.takenByTheSdk);
       #endif
    }
}

TEST_F (ModuleInfoTest, AJobDescribesWhatDescribesItselfWithoutAScannerUnlessAskedToLoadAll)
{
    TemporaryDirectory work;

    // A scanner that is not there: a job that needs none does not notice.
    ScanJob::Options options;
    options.scanners.executable = work.get().getChildFile ("no-scanner");
    options.scanners.logDirectory = logDirectory.get();
    options.jsonReport = work.get().getChildFile ("report.json");

    {
        const auto outcome = ScanJob (options).run ({ describedModule ("Agrees"), describedModule ("Crashes") });
        EXPECT_TRUE (outcome.hostFailure.wasOk()) << outcome.hostFailure.getErrorMessage();
        ASSERT_EQ (outcome.results.size(), 2u);

        for (const auto& r : outcome.results)
        {
            EXPECT_EQ (r.status, ScanResult::Status::ok);
            EXPECT_EQ (r.source, ScanResult::Source::moduleInfo);
            EXPECT_EQ (r.plugins.size(), 2);
            EXPECT_EQ (r.attempts, 0);
        }

        const auto report = juce::JSON::parse (options.jsonReport);
        EXPECT_EQ (report["files"][0]["describedBy"].toString(), "moduleinfo.json");
        EXPECT_EQ (report["files"][1]["describedBy"].toString(), "moduleinfo.json");
    }

    // Loading all, the scanner loads every library, through a stand-in where it would read
    // the file itself: the one that crashes when loaded crashes. What the cache holds as only
    // read does not stand in for loading.
    options.scanners.executable = scannerExecutable();
    options.cacheFile = work.get().getChildFile ("cache.json");
    EXPECT_EQ (ScanJob (options).run ({ describedModule ("Agrees"), describedModule ("Crashes") }).results[1].source, ScanResult::Source::moduleInfo);

    options.scanners.loadAll = true;
    const auto outcome = ScanJob (options).run ({ describedModule ("Agrees"), describedModule ("Crashes"), describedModule ("Broken") });
    ASSERT_EQ (outcome.results.size(), 3u);
    EXPECT_EQ (outcome.fromCache, 0);

    for (const auto& r : outcome.results)
        EXPECT_EQ (r.source, ScanResult::Source::scanner);

    EXPECT_EQ (outcome.results[0].status, ScanResult::Status::ok);
    EXPECT_EQ (outcome.results[0].plugins[0].fileOrIdentifier, describedModule ("Agrees"));
    EXPECT_EQ (outcome.results[1].status, ScanResult::Status::ok);
    EXPECT_EQ (outcome.results[2].status, ScanResult::Status::crashed);

    // The cache says which way each was described.
    const auto cached = juce::JSON::parse (options.cacheFile);
    ASSERT_EQ (cached["entries"].size(), 3);

    for (const auto& entry : *cached["entries"].getArray())
        EXPECT_EQ (entry["result"]["describedBy"].toString(), "scanner") << entry["result"]["file"].toString();
}

TEST_F (ModuleInfoTest, APluginListRescannedOutOfProcessHoldsEachPlugInOnce)
{
    // A host that scanned in its own process until now: its list holds the deprecatedUid that
    // the link does not carry. Rescanned through our scanner, each plug-in must replace its old
    // entry, not stand beside it.
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    ASSERT_TRUE (copyBundle (fixtureBundle ("FixtureThree"), plugins, "Dedupe").isDirectory());

    // The second scan is told to scan again what the list holds: the module stays loaded in
    // this process after the first, and Windows lets nobody touch a loaded module to make it
    // look changed.
    const auto scan = [&] (juce::KnownPluginList& list, bool again)
    {
        juce::VST3PluginFormat format;
        juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (plugins.getFullPathName()), true, juce::File());

        for (juce::String name; scanner.scanNextFile (! again, name);) {}
    };

    for (const auto hostSaysWhichList : { true, false })
    {
        SCOPED_TRACE (hostSaysWhichList ? "the scanner knows the list" : "the scanner does not know the list");
        juce::KnownPluginList list;
        scan (list, false);
        ASSERT_EQ (list.getNumTypes(), 3);
        EXPECT_NE (list.getTypes()[0].deprecatedUid, 0);

        OutOfProcessPluginScanner::Options options;
        options.scanners.executable = scannerExecutable();
        options.scanners.logDirectory = logDirectory.get();
        options.knownPluginList = hostSaysWhichList ? &list : nullptr;
        list.setCustomScanner (std::make_unique<OutOfProcessPluginScanner> (options));

        scan (list, true);

        // Without it, the list takes the rescanned plug-ins for new ones: the fault this guards.
        EXPECT_EQ (list.getNumTypes(), hostSaysWhichList ? 3 : 6);
        list.setCustomScanner (nullptr);
    }
}

#if ! JUCE_WINDOWS
TEST_F (ModuleInfoTest, NoScannerReadsADescriptionThatTheHostWouldNot)
{
    // A description the host refuses is not handed to a scanner to read either: a scanner
    // built on JUCE 8 would hang on a FIFO or a device, and recurse until its stack ran out
    // on a file nested without end, and the plug-in would be blamed. Nor, when every library
    // is to be loaded, does a link in the bundle lead a scanner to the description.
    enum class Shape { fifo, deviceLink, nestedWithoutEnd, contentsLink };

    struct Row
    {
        const char* what;
        const char* bundle;     // the fixture copied
        Shape shape;
        bool loadAll;
        const char* status;
        int plugins;
    };

    const Row rows[] =
    {
        { "a FIFO",                          "FixtureThree",          Shape::fifo,             false, "ok",      3 },
        { "a link to /dev/zero",             "FixtureThree",          Shape::deviceLink,       false, "ok",      3 },
        { "200,000 nested brackets",         "FixtureThree",          Shape::nestedWithoutEnd, false, "ok",      3 },
        // Its library crashes when loaded: read instead, it would be listed.
        { "Contents a link, all loaded",     "ModuleInfoCrashes",     Shape::contentsLink,     true,  "crashed", 0 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TemporaryDirectory work;
        const auto plugins = work.get().getChildFile ("plugins");
        ASSERT_TRUE (plugins.createDirectory());
        const auto bundle = copyBundle (fixtureBundle (row.bundle), plugins, "Variant");
        const auto resources = bundle.getChildFile ("Contents/Resources");
        ASSERT_TRUE (resources.createDirectory());
        const auto description = resources.getChildFile ("moduleinfo.json");
        const auto path = description.getFullPathName().toStdString();
        description.deleteFile();

        switch (row.shape)
        {
            case Shape::fifo:               ASSERT_EQ (mkfifo (path.c_str(), 0600), 0); break;
            case Shape::deviceLink:         ASSERT_EQ (symlink ("/dev/zero", path.c_str()), 0); break;
            case Shape::nestedWithoutEnd:   ASSERT_TRUE (description.replaceWithText (juce::String::repeatedString ("[", 200000))); break;
            case Shape::contentsLink:
            {
                ASSERT_TRUE (sourceFile ("tests/fixtures/moduleinfo/agrees.json").copyFileTo (description));
                const auto real = work.get().getChildFile ("RealContents");
                ASSERT_TRUE (bundle.getChildFile ("Contents").moveFileTo (real));
                ASSERT_EQ (symlink (real.getFullPathName().toRawUTF8(), bundle.getChildFile ("Contents").getFullPathName().toRawUTF8()), 0);
                break;
            }
        }

        const auto json = work.get().getChildFile ("report.json");
        juce::StringArray arguments { "--no-cache", "-t", "20", "--json", json.getFullPathName() };

        if (row.loadAll)
            arguments.add ("--load-all");

        arguments.add (plugins.getFullPathName());
        const auto run = runScanTool (arguments);
        const auto report = juce::JSON::parse (json);
        ASSERT_EQ (report["files"].size(), 1) << run.output;
        EXPECT_EQ (report["files"][0]["status"].toString(), row.status) << run.output;
        EXPECT_EQ (report["files"][0]["describedBy"].toString(), "scanner");
        EXPECT_EQ (report["files"][0]["plugins"].size(), row.plugins);
        EXPECT_LT (run.seconds, 10.0);
    }
}
#endif
