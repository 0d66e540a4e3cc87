#include "TestSupport.h"

#include <telvor_scanner_host/boundary/ScannerReplyChecker.h>
#include <telvor_scanner_host/files/ModuleFinder.h>

// The reference is read with the CLAP headers as the format's authors publish them, not with
// the scanner's own declarations, so that a layout that differs would show.
#include <clap/entry.h>
#include <clap/plugin-factory.h>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // One plug-in as the module describes itself to a host that loads it in its own process.
    struct Reference
    {
        juce::String id, name, vendor, version, clapVersion;
        juce::StringArray features;
    };

    juce::String text (const char* s)    { return s != nullptr ? juce::String::fromUTF8 (s) : juce::String(); }

    std::vector<Reference> readInProcess (const juce::File& module)
    {
        std::vector<Reference> plugins;
        juce::DynamicLibrary library;
        const auto path = module.getFullPathName();

        if (! library.open (path))
            return plugins;

        const auto* entry = static_cast<const clap_plugin_entry_t*> (library.getFunction ("clap_entry"));

        if (entry == nullptr || ! entry->init (path.toRawUTF8()))
            return plugins;

        if (const auto* factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID)))
        {
            for (uint32_t i = 0; i < factory->get_plugin_count (factory); ++i)
            {
                const auto* d = factory->get_plugin_descriptor (factory, i);
                Reference r { text (d->id), text (d->name), text (d->vendor), text (d->version),
                              juce::String (d->clap_version.major) + "." + juce::String (d->clap_version.minor) + "." + juce::String (d->clap_version.revision), {} };

                for (auto* f = d->features; f != nullptr && *f != nullptr; ++f)
                    r.features.add (text (*f));

                plugins.push_back (r);
            }
        }

        entry->deinit();
        return plugins;
    }

    juce::String describe (const juce::PluginDescription& d, const ScannerMessages::PluginExtras& e)
    {
        return d.name + " | " + d.manufacturerName + " | " + d.version + " | " + d.pluginFormatName + " | " + e.pluginId + " | "
               + juce::String (d.uniqueId) + " | " + (d.isInstrument ? "instrument" : "effect") + " | " + e.formatVersion
               + " | " + e.features.joinIntoString (",");
    }

    juce::String describe (const Reference& r, int uniqueId)
    {
        return r.name + " | " + r.vendor + " | " + r.version + " | CLAP | " + r.id + " | " + juce::String (uniqueId)
               + " | " + (r.features.contains ("instrument") ? "instrument" : "effect") + " | " + r.clapVersion + " | " + r.features.joinIntoString (",");
    }

    // zam's plug-ins by their CLAP id, and the number each has in a host's list: written out, so
    // that a change of the number shows here before it loses a user's saved plug-ins.
    int pinnedUniqueIdOf (const juce::String& id)
    {
        const std::pair<const char*, int> pinned[] =
        {
            { "com.zamaudio.ZaMaximX2",     1614845033 },  { "com.zamaudio.ZaMultiComp",   1141524285 },
            { "com.zamaudio.ZaMultiCompX2", 688331703 },   { "com.zamaudio.ZamAutoSat",    1582585469 },
            { "com.zamaudio.ZamComp",       -1612223005 }, { "com.zamaudio.ZamCompX2",     1873611177 },
            { "com.zamaudio.ZamDelay",      -1115702997 }, { "com.zamaudio.ZamDynamicEQ",  251700699 },
            { "com.zamaudio.ZamEQ2",        1798150516 },  { "com.zamaudio.ZamGEQ31",      -111943961 },
            { "com.zamaudio.ZamGate",       -1987039573 }, { "com.zamaudio.ZamGateX2",     -999727519 },
            { "com.zamaudio.ZamGrains",     1804236636 },  { "com.zamaudio.ZamHeadX2",     -131056464 },
            { "com.zamaudio.ZamPhono",      1593674198 },  { "com.zamaudio.ZamTube",       2109444078 },
            { "com.zamaudio.ZamVerb",       2087498785 },
        };

        for (const auto& [name, number] : pinned)
            if (id == name)
                return number;

        ADD_FAILURE() << "no number is pinned for " << id;
        return 0;
    }

    juce::StringArray describeAll (const ScanResult& result)
    {
        juce::StringArray lines;

        for (int i = 0; i < result.plugins.size(); ++i)
            lines.add (describe (result.plugins[i], i < result.pluginExtras.size() ? result.pluginExtras[i] : ScannerMessages::PluginExtras {}));

        return lines;
    }

    const ScanResult* resultFor (const ScanJob::Outcome& outcome, const juce::File& module)
    {
        for (const auto& r : outcome.results)
            if (juce::File (r.file) == module)
                return &r;

        return nullptr;
    }
    // Each fixture's result: its status and reason, its plug-ins and the features of the first.
    void expectEachFixtureEndsAsItBehaves (const ScanJob::Outcome& outcome)
    {
        struct Case { const char* fixture; ScanResult::Status status; const char* reasonHas; int plugins; juce::StringArray features; };
        const Case cases[] =
        {
            { "Two",              ScanResult::Status::ok,        "",                                   2, { "instrument", "synthesizer", "stereo" } },
            { "HostileFields",    ScanResult::Status::ok,        "",                                   3, {} },
            { "NoDescriptors",    ScanResult::Status::noPlugins, ScannerMessages::noPluginsText,       0, {} },
            { "InitFails",        ScanResult::Status::error,     "init returned false",                0, {} },
            { "CrashInInit",      ScanResult::Status::crashed,   "the scanner died",                   0, {} },
            { "DeinitCrashes",    ScanResult::Status::crashed,   "the scanner died",                   0, {} },
            { "HangInFactory",    ScanResult::Status::timedOut,  "no answer within 3 s",               0, {} },
            // A feature list that never ends is read no further than features are kept; its empty
            // words are none.
            { "UnendingFeatures", ScanResult::Status::ok,        "",                                   1, {} },
            { "FactoryThrows",    ScanResult::Status::error,     "Exception: fixture descriptor failed", 0, {} },
            // A feature is a word: one that holds a line break would arrive as two, and is dropped.
            { "FeatureLineBreak", ScanResult::Status::ok,        "",                                   1, { "audio-effect", "delay" } },
            // Of 5,000 plug-ins of 70 features each: the first 4,096, with their first 64 features.
            { "ManyPlugins",      ScanResult::Status::ok,        "",                                   (int) ClapModule::maxPlugins,
              [] { juce::StringArray f; for (int i = 0; i < ClapModule::maxFeatures; ++i) f.add ("feature-" + juce::String (i)); return f; }() },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.fixture);
            const auto* result = resultFor (outcome, clapFixture (c.fixture));

            if (result == nullptr)
            {
                ADD_FAILURE() << "no result";
                continue;
            }

            EXPECT_EQ (ScanResult::statusName (result->status), ScanResult::statusName (c.status)) << result->reason;
            EXPECT_TRUE (result->reason.contains (c.reasonHas)) << result->reason;
            EXPECT_EQ (result->plugins.size(), c.plugins);
            EXPECT_EQ (result->formatName(), "CLAP");

            if (c.plugins > 0 && juce::String (c.fixture) != "HostileFields")
            {
                EXPECT_EQ (result->pluginExtras.isEmpty() ? juce::StringArray ("(none)") : result->pluginExtras[0].features, c.features);
            }

            if (c.status == ScanResult::Status::crashed)
            {
                EXPECT_TRUE (result->leftBehindLog.existsAsFile()) << result->leftBehindLog.getFullPathName() << "\n" << result->diagnosis;
            }
        }
    }

    // The fields go where a host looks for them, and the id, the version of CLAP and the
    // features travel whole beside the description.
    void expectTheFieldsWhereAHostLooks (const ScanJob::Outcome& outcome)
    {
        // The plug-in number is pinned: a host's saved lists find their plug-ins by it.
        const auto* two = resultFor (outcome, clapFixture ("Two"));
        ASSERT_NE (two, nullptr);
        EXPECT_EQ (describeAll (*two), juce::StringArray (
            "Fixture Synth | TELVOR Fixtures | 1.4.2 | CLAP | com.telvor.fixture.synth | 1942962019 | instrument | 1.2.0 | instrument,synthesizer,stereo",
            "Fixture Comp | TELVOR Fixtures | 0.9 | CLAP | com.telvor.fixture.comp | -544692824 | effect | 1.1.8 | audio-effect,compressor,mono"));
        EXPECT_EQ (two->plugins[0].category, "Instrument|synthesizer");
        EXPECT_EQ (two->plugins[1].category, "Effect|compressor");
        EXPECT_EQ (two->plugins[0].fileOrIdentifier, clapFixture ("Two").getFullPathName());

        // Hostile fields: the one without an id is left out, the nameless one is named by its id,
        // text is valid and bounded, and no empty feature is kept.
        const auto* hostile = resultFor (outcome, clapFixture ("HostileFields"));
        ASSERT_NE (hostile, nullptr);
        ASSERT_EQ (hostile->pluginExtras.size(), 3);
        EXPECT_EQ (hostile->plugins[0].name, "com.telvor.fixture.nameless");
        EXPECT_TRUE (hostile->plugins[1].name.startsWith ("Bad ")) << hostile->plugins[1].name;
        EXPECT_EQ (hostile->pluginExtras[1].features, juce::StringArray ("audio-effect", "distortion\x01"));
        EXPECT_EQ ((size_t) hostile->plugins[2].name.getNumBytesAsUTF8(), ClapModule::maxTextBytes);

        for (const auto& p : hostile->plugins)
            EXPECT_TRUE (Utf8Text::isValid (p.name.toRawUTF8(), p.name.getNumBytesAsUTF8()));
    }
}

using ClapModules = ScannerTest;

// Every misbehaviour of a CLAP module's entry and factory ends in its own result, in a
// scanner, and the host goes on; what a module said is carried whole through the cache.
TEST_F (ClapModules, EachFixtureEndsAsItBehavesAndTheCacheKeepsWhatItSaid)
{
    TemporaryDirectory work;

    // Where the fixtures say when their entry's init and deinit run.
    const auto marker = work.get().getChildFile ("entry-calls.txt");
    const EnvironmentVariable markerVariable ("TELVOR_FIXTURE_MARKER", marker.getFullPathName());

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    options.scanners.timeoutMs = 3000;
    // Describing 4,096 plug-ins is honest work that a sanitized build does many times slower:
    // the module gets a time-out of its own, as a user gives a big module.
    options.scanners.rules.setTimeout (clapFixture ("ManyPlugins").getFileName(), 120000);
    options.numScanners = 2;
    options.cacheFile = work.get().getChildFile ("cache.json");
    options.jsonReport = work.get().getChildFile ("report.json");
    ScanJob job (options);

    const auto outcome = job.run ({ clapFixture ("Two").getParentDirectory().getFullPathName() });
    ASSERT_TRUE (outcome.hostFailure.wasOk()) << outcome.hostFailure.getErrorMessage();
    ASSERT_EQ (outcome.results.size(), 11u);

    expectEachFixtureEndsAsItBehaves (outcome);
    expectTheFieldsWhereAHostLooks (outcome);

    // The report says which format each file is; a second run takes every result from the
    // cache, the extras with it.
    const auto report = juce::JSON::parse (options.jsonReport);
    EXPECT_EQ ((int) report["summary"]["formats"]["CLAP"]["files"], 11);
    EXPECT_EQ ((int) report["summary"]["formats"]["CLAP"]["plugins"], 7 + (int) ClapModule::maxPlugins);

    if (const auto* many = resultFor (outcome, clapFixture ("ManyPlugins")); many != nullptr && many->pluginExtras.size() == (int) ClapModule::maxPlugins)
    {
        EXPECT_EQ (many->pluginExtras.getLast().pluginId, "com.telvor.fixture.many.4095");
        EXPECT_TRUE (std::all_of (many->pluginExtras.begin(), many->pluginExtras.end(),
                                  [] (const auto& e) { return e.features.size() == ClapModule::maxFeatures; }));
    }

    // A module whose factory threw still had its entry's deinit, each time its init ran.
    const auto calls = juce::StringArray::fromLines (marker.loadFileAsString().trim());
    const auto throwsNumber = juce::String (9) + " ";
    EXPECT_GE (calls.indexOf (throwsNumber + "init"), 0) << calls.joinIntoString (", ");
    EXPECT_EQ (calls.indexOf (throwsNumber + "init") >= 0 ? (int) std::count (calls.begin(), calls.end(), throwsNumber + "deinit") : -1,
               (int) std::count (calls.begin(), calls.end(), throwsNumber + "init"));

    const auto again = ScanJob (options).run ({ clapFixture ("Two").getParentDirectory().getFullPathName() });
    EXPECT_EQ (again.fromCache, 11);
    const auto* two = resultFor (outcome, clapFixture ("Two"));
    const auto* twoAgain = resultFor (again, clapFixture ("Two"));
    ASSERT_TRUE (two != nullptr && twoAgain != nullptr);
    EXPECT_EQ (describeAll (*twoAgain), describeAll (*two));
}

// A file named as a CLAP module that is not one: why it gave nothing is found out and said.
TEST_F (ClapModules, ALibraryWithoutTheEntryOrOneThatDoesNotLoadIsToldApart)
{
    TemporaryDirectory work;
    const auto noEntry = work.get().getChildFile ("NoEntry.clap");
    const auto notALibrary = work.get().getChildFile ("NotALibrary.clap");
    ASSERT_TRUE (moduleBinary (fixtureBundle ("FixtureEmpty")).copyFileTo (noEntry));
    ASSERT_TRUE (notALibrary.replaceWithText ("not a library"));

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    const auto outcome = ScanJob (options).run ({ work.get().getFullPathName() });
    ASSERT_EQ (outcome.results.size(), 2u);

    const auto* withoutEntry = resultFor (outcome, noEntry);
    ASSERT_NE (withoutEntry, nullptr);
    EXPECT_EQ (withoutEntry->status, ScanResult::Status::noPlugins) << withoutEntry->reason;
    EXPECT_EQ (withoutEntry->diagnosis, "its library loads, but has no CLAP entry point (clap_entry)");

    const auto* notLoaded = resultFor (outcome, notALibrary);
    ASSERT_NE (notLoaded, nullptr);
    EXPECT_EQ (notLoaded->status, ScanResult::Status::notLoaded) << notLoaded->reason;
    EXPECT_TRUE (notLoaded->reason.startsWith ("its library could not be loaded: ")) << notLoaded->reason;
}

// The real zam plug-ins, as CLAP: described out of process exactly as a host that loads them
// in its own process finds them.
TEST_F (ClapModules, ZamDescribedOutOfProcessAsInProcess)
{
    // Listed here, not by the finder under test: the set-up installs zam's CLAP build, so a
    // folder without modules is a failure.
    auto modules = zamClapFolder().findChildFiles (juce::File::findFiles, false, "*.clap");
    ASSERT_FALSE (modules.isEmpty()) << "no CLAP build of zam-plugins in " << zamClapFolder().getFullPathName();

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    options.numScanners = 2;
    options.formats = { ModuleFormat::clap };
    options.jsonReport = logDirectory.get().getChildFile ("report.json");
    const auto outcome = ScanJob (options).run ({ zamClapFolder().getFullPathName() });
    ASSERT_EQ (outcome.results.size(), (size_t) modules.size());
    const auto report = juce::JSON::parse (options.jsonReport);

    for (const auto& module : modules)
    {
        SCOPED_TRACE (module.getFileName());
        const auto* result = resultFor (outcome, module);

        if (result == nullptr)
        {
            ADD_FAILURE() << "no result";
            continue;
        }

        EXPECT_EQ (result->status, ScanResult::Status::ok) << result->reason;

        // The numbers a host's saved lists know these plug-ins by, pinned: they never change.
        juce::StringArray expected;

        for (const auto& r : readInProcess (module))
            expected.add (describe (r, pinnedUniqueIdOf (r.id)));

        EXPECT_FALSE (expected.isEmpty());
        EXPECT_EQ (describeAll (*result), expected);

        // The report says the same of each plug-in: its id, the CLAP version and the features.
        juce::StringArray reported;

        for (const auto& file : *report["files"].getArray())
            if (juce::File (file["file"].toString()) == module)
                for (const auto& p : *file["plugins"].getArray())
                {
                    juce::StringArray features;

                    for (const auto& f : *p["features"].getArray())
                        features.add (f.toString());

                    reported.add (p["name"].toString() + " | " + p["manufacturer"].toString() + " | " + p["version"].toString() + " | "
                                  + p["format"].toString() + " | " + p["id"].toString() + " | " + p["uniqueId"].toString() + " | "
                                  + (p["isInstrument"] ? "instrument" : "effect") + " | " + p["formatVersion"].toString() + " | "
                                  + features.joinIntoString (","));
                }

        EXPECT_EQ (reported, expected);
    }
}

// A JUCE host with the CLAP listing format and the list scanner installed: its CLAP modules
// are listed or blacklisted by scanners, the format finds them safely, and never plays one.
TEST_F (ClapModules, AJuceHostListsThemThroughTheScanner)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    for (const auto* name : { "Two", "CrashInInit", "NoDescriptors" })
        ASSERT_TRUE (clapFixture (name).copyFileTo (plugins.getChildFile (juce::String (name) + ".clap")));

    // Not modules: a folder named as one (on Linux and Windows a module is a file) and a file
    // of another kind.
    ASSERT_TRUE (plugins.getChildFile ("Folder.clap").createDirectory());
    ASSERT_TRUE (plugins.getChildFile ("notes.txt").replaceWithText ("x"));

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();

    juce::KnownPluginList list;
    list.setCustomScanner (std::make_unique<OutOfProcessPluginScanner> (options));

    ClapListingFormat format;
    EXPECT_EQ (format.getName(), "CLAP");
    juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (plugins.getFullPathName()), true, juce::File());

    for (juce::String name; scanner.scanNextFile (true, name);)
    {}

    juce::StringArray listed;

    for (const auto& type : list.getTypes())
        listed.add (type.name + " | " + type.pluginFormatName + " | " + juce::File (type.fileOrIdentifier).getFileName());

    listed.sort (false);
    EXPECT_EQ (listed, juce::StringArray ("Fixture Comp | CLAP | Two.clap", "Fixture Synth | CLAP | Two.clap"));

    auto blacklisted = list.getBlacklistedFiles();
    blacklisted.sort (false);
    EXPECT_EQ (blacklisted, juce::StringArray (plugins.getChildFile ("CrashInInit.clap").getFullPathName(),
                                               plugins.getChildFile ("NoDescriptors.clap").getFullPathName()));

    // Nothing of a plug-in's ran in this process, and asking to play one says why it cannot.
    juce::String error;
    juce::AudioPluginFormatManager manager;
   #if JUCE_VERSION >= 0x8000b
    manager.addFormat (std::make_unique<ClapListingFormat>());
   #else
    manager.addFormat (new ClapListingFormat());
   #endif
    EXPECT_EQ (manager.createPluginInstance (list.getTypes()[0], 44100.0, 512, error), nullptr);
    EXPECT_EQ (error, ClapListingFormat::cannotPlayText);
}
