#include "TestSupport.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <set>

// A scanner runs plug-in code, which can do anything the scanner can: these tests put a
// stand-in scanner that misbehaves on purpose (tests/hostile) behind the real coordinator,
// session, pool, job, tool and KnownPluginList scanner, and check that the host stays up,
// bounded in time and memory, and files nothing under the wrong module.

namespace
{
    constexpr int timeoutSeconds = 3;

    // Far above what the tool needs (a few tens of MB), far below what a flood that was kept
    // would take. AddressSanitizer keeps up to 256 MB of freed memory aside before it reuses it.
   #if defined (__SANITIZE_ADDRESS__)
    constexpr juce::int64 memoryBound = 600 * 1024 * 1024;
   #else
    constexpr juce::int64 memoryBound = 200 * 1024 * 1024;
   #endif

    struct Scan
    {
        ToolRun run;
        juce::var report;
        juce::File work, cacheFile, xml;

        const juce::var& file (int i) const    { return report["files"][i]; }
    };

    // Each module is an empty file named after what the stand-in scanner is to do with it;
    // the first ones are made the biggest, so that they are scanned first.
    Scan scanWithHostileScanner (const TemporaryDirectory& work, const juce::StringArray& modules,
                                 const juce::StringArray& extraArguments = {}, const std::map<juce::String, juce::String>& environment = {})
    {
        Scan scan;
        scan.work = work.get();
        const auto plugins = work.get().getChildFile ("plugins");
        plugins.createDirectory();

        for (int i = 0; i < modules.size(); ++i)
            plugins.getChildFile (modules[i]).replaceWithText (juce::String::repeatedString ("x", 100 * (modules.size() - i)));

        scan.cacheFile = work.get().getChildFile ("cache.json");
        scan.xml = work.get().getChildFile ("list.xml");
        const auto json = work.get().getChildFile ("report.json");

        juce::StringArray arguments { "--scanner", hostileScannerExecutable().getFullPathName(), "-j", "1", "-t", juce::String (timeoutSeconds),
                                      "--cache", scan.cacheFile.getFullPathName(), "--json", json.getFullPathName(),
                                      "--xml", scan.xml.getFullPathName() };
        arguments.addArray (extraArguments);
        arguments.add (plugins.getFullPathName());

        scan.run = runScanTool (arguments, environment, 120000);
        scan.report = juce::JSON::parse (json);
        return scan;
    }

    // No description may be filed under another module than the one it describes, in the
    // report or in the cache.
    void expectNothingMisfiled (const Scan& scan)
    {
        for (const auto& f : *scan.report["files"].getArray())
            for (const auto& p : *f["plugins"].getArray())
                EXPECT_EQ (p["file"].toString(), f["file"].toString());

        ScanCache cache (scan.cacheFile, "any");
        ASSERT_TRUE (cache.load().wasOk());
    }

    void expectNothingLeftRunning (const Scan& scan)
    {
       #if JUCE_WINDOWS
        EXPECT_TRUE (scannerChildren().isEmpty());
       #else
        // Whatever a scanner started has the scanner's log folder as its temporary folder.
        for (int i = 0; i < 100 && ! processesRunningUnder (scan.work).isEmpty(); ++i)
            juce::Thread::sleep (50);

        EXPECT_TRUE (processesRunningUnder (scan.work).isEmpty());
       #endif
    }

    juce::String statusOf (const Scan& scan, int i)   { return scan.file (i)["status"].toString(); }
}

TEST (HostileScanner, WhatAScannerDoesStaysInItsModulesResult)
{
    struct Row
    {
        const char* mode;
        const char* status;
        const char* reason;     // a part of the reason, or empty
        int attempts;
        double seconds;         // the longest the whole run may take
        bool posixOnly = false;
    };

    const double timeout = timeoutSeconds, margin = 4.0;

    const Row rows[] =
    {
        { "honest",             "ok",        "",                                                   1, margin },
        { "flood-plugs",        "error",     "more than 8192 plug-in descriptions",                1, margin },
        { "slow-plugs",         "timed out", "no answer within 3 s",                               1, timeout + margin },
        { "huge-frame",         "error",     "a message of 2147483647 bytes, over the limit",      1, margin },
        { "bad-magic",          "error",     "a message header with a wrong magic number",         1, margin },
        { "print-flood",        "timed out", "no answer within 3 s",                               1, timeout + margin },
        { "wrong-file",         "error",     "a plug-in in another file",                          1, margin },
        { "wrong-format",       "error",     "a plug-in of another format",                        1, margin },
        { "bare-done",          "error",     "held no description and no error",                   1, margin },
        { "unknown-type",       "error",     "a type that no scanner sends",                       1, margin },
        { "hang",               "timed out", "no answer within 3 s",                               1, timeout + margin },
        { "crash",              "crashed",   "the scanner died",                                   2, margin },
        { "crash-once",         "ok",        "",                                                   2, margin },
        { "daemon-then-hang",   "timed out", "no answer within 3 s",                               1, timeout + margin },
        { "daemon-then-answer", "ok",        "",                                                   1, margin },
        { "log-fifo",           "crashed",   "the scanner died",                                   2, margin, true },
        { "log-zero",           "crashed",   "the scanner died",                                   2, margin, true },
        { "log-huge",           "crashed",   "the scanner died",                                   2, margin, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.mode);

       #if JUCE_WINDOWS
        if (row.posixOnly)
            continue;
       #endif

        TemporaryDirectory work;
        const auto scan = scanWithHostileScanner (work, { juce::String (row.mode) + ".vst3" });
        std::cout << "  " << row.mode << ": " << juce::String (scan.run.seconds, 2) << " s, peak "
                  << scan.run.peakMemoryBytes / (1024 * 1024) << " MB" << std::endl;

        EXPECT_EQ (scan.run.status, juce::String (row.status) == "ok" ? 0 : 1) << scan.run.output;
        ASSERT_EQ (scan.report["files"].size(), 1) << scan.run.output;
        EXPECT_EQ (statusOf (scan, 0), row.status);
        EXPECT_TRUE (scan.file (0)["reason"].toString().contains (row.reason)) << scan.file (0)["reason"].toString();
        EXPECT_EQ ((int) scan.file (0)["attempts"], row.attempts);
        EXPECT_LT (scan.run.seconds, row.seconds);
        EXPECT_GT (scan.run.peakMemoryBytes, 0);
        EXPECT_LT (scan.run.peakMemoryBytes, memoryBound);

        // A diagnosis is the last lines of a log, whatever was put in the log's place.
        EXPECT_LT (scan.file (0)["diagnosis"].toString().getNumBytesAsUTF8(), 64 * 1024);

        expectNothingMisfiled (scan);
        expectNothingLeftRunning (scan);
    }
}

TEST (HostileScanner, AnAnswerForAnotherRequestIsNeverTakenForTheNext)
{
    // The first module's answer comes twice: the second copy arrives while the next module is
    // asked about. The scanner is killed for it, and the next module is scanned again in a
    // fresh one: each keeps its own answer.
    TemporaryDirectory work;
    const auto scan = scanWithHostileScanner (work, { "extra-answer.vst3", "honest.1.vst3", "honest.2.vst3" });

    ASSERT_EQ (scan.report["files"].size(), 3) << scan.run.output;
    EXPECT_EQ (scan.run.status, 0) << scan.run.output;

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (scan.file (i)["file"].toString());
        EXPECT_EQ (statusOf (scan, i), "ok");
        ASSERT_EQ (scan.file (i)["plugins"].size(), 1);
        EXPECT_EQ (scan.file (i)["plugins"][0]["name"].toString(),
                   "Honest " + juce::File (scan.file (i)["file"].toString()).getFileNameWithoutExtension());
    }

    expectNothingMisfiled (scan);
}

TEST (HostileScanner, ScannersAreReplacedAfterTheirShareOfModules)
{
    // Each description names the scanner process that sent it, in its version.
    TemporaryDirectory work;
    const auto scan = scanWithHostileScanner (work, { "honest.1.vst3", "honest.2.vst3", "honest.3.vst3", "honest.4.vst3", "honest.5.vst3" },
                                              { "--modules-per-scanner", "2" });
    ASSERT_EQ (scan.report["files"].size(), 5) << scan.run.output;

    juce::StringArray scanners;

    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ ((int) scan.file (i)["attempts"], 1);
        scanners.add (scan.file (i)["plugins"][0]["version"].toString());
    }

    // In the order scanned (the report's, by name): two, two and one.
    EXPECT_EQ (scanners[0], scanners[1]);
    EXPECT_EQ (scanners[2], scanners[3]);
    EXPECT_NE (scanners[1], scanners[2]);
    EXPECT_NE (scanners[3], scanners[4]);
    EXPECT_NE (scanners[0], scanners[4]);
}

TEST (HostileScanner, ATimeOutIsTriedAgainInAFreshScannerOnlyWhenTheScannerHadLoadedOthers)
{
    // Hangs only in a scanner that has answered before: what hung may have been left by the
    // module before it.
    TemporaryDirectory work;
    const auto scan = scanWithHostileScanner (work, { "honest.vst3", "hang-unless-fresh.vst3" });

    ASSERT_EQ (scan.report["files"].size(), 2) << scan.run.output;
    const auto retried = juce::File (scan.file (0)["file"].toString()).getFileName() == "hang-unless-fresh.vst3" ? 0 : 1;
    EXPECT_EQ (statusOf (scan, retried), "ok");
    EXPECT_EQ ((int) scan.file (retried)["attempts"], 2);
    EXPECT_EQ (statusOf (scan, 1 - retried), "ok");
    EXPECT_EQ ((int) scan.file (1 - retried)["attempts"], 1);
}

TEST (HostileScanner, ControlCharactersFromAPlugInNeverReachTheTerminalRawAndTheListIsXml)
{
    TemporaryDirectory work;
    const auto scan = scanWithHostileScanner (work, { "control-names.vst3" });
    EXPECT_EQ (scan.run.status, 0) << scan.run.output;

    const auto output = scan.run.output;
    EXPECT_TRUE (output.contains ("Evil\\x1B]0;owned\\x07 Name\\x1B[2J\\x08\\x0B\\x0C | Maker\\x01\\x1F")) << output;
    EXPECT_TRUE (output.contains ("\\u202E"));

    for (auto p = output.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        EXPECT_FALSE ((c < 0x20 && c != '\n') || (c >= 0x7f && c < 0xa0) || c == 0x202e) << "a raw U+" << juce::String::toHexString ((int) c);
    }

    // Well-formed XML 1.0: no character that it forbids, raw or as a reference; and the
    // framework reads it back.
    const auto text = scan.xml.loadFileAsString();
    const auto forbidden = [] (juce::juce_wchar c) { return (c < 0x20 && c != 0x9 && c != 0xa && c != 0xd) || c == 0xfffe || c == 0xffff; };

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        EXPECT_FALSE (forbidden (p.getAndAdvance()));

    for (auto rest = text.fromFirstOccurrenceOf ("&#", false, false); rest.isNotEmpty(); rest = rest.fromFirstOccurrenceOf ("&#", false, false))
    {
        const auto reference = rest.upToFirstOccurrenceOf (";", false, false);
        const auto value = reference.startsWithIgnoreCase ("x") ? reference.substring (1).getHexValue32() : reference.getIntValue();
        EXPECT_FALSE (forbidden ((juce::juce_wchar) value)) << "&#" << reference;
    }

    const auto parsed = juce::parseXML (scan.xml);
    ASSERT_NE (parsed, nullptr);
    juce::KnownPluginList list;
    list.recreateFromXml (*parsed);
    ASSERT_EQ (list.getNumTypes(), 1);
    EXPECT_TRUE (list.getTypes()[0].name.startsWith ("Evil"));

   #if ! JUCE_WINDOWS
    // And a parser that holds to the standard, where there is one.
    if (juce::File ("/usr/bin/xmllint").existsAsFile())
    {
        juce::ChildProcess xmllint;
        ASSERT_TRUE (xmllint.start (juce::StringArray { "/usr/bin/xmllint", "--noout", scan.xml.getFullPathName() }));
        const auto said = xmllint.readAllProcessOutput();
        EXPECT_EQ (xmllint.getExitCode(), 0u) << said;
    }
   #endif
}

TEST (HostileScanner, AFailureOfTheHostsOwnIsNeverRecordedAgainstAModule)
{
    struct Row
    {
        const char* what;
        juce::File scanner;
        std::map<juce::String, juce::String> environment;
        const char* message;
    };

    TemporaryDirectory outside;
    const auto notAFolder = outside.get().getChildFile ("a-file");
    ASSERT_TRUE (notAFolder.replaceWithText ("not a folder"));

   #if JUCE_WINDOWS
    const auto quitsAtOnce = juce::File::getSpecialLocation (juce::File::windowsSystemDirectory).getChildFile ("hostname.exe");
   #else
    const auto quitsAtOnce = juce::File ("/bin/true");
   #endif

    const Row rows[] =
    {
        { "a scanner that is not there",    outside.get().getChildFile ("no-scanner"), {},  "scanner not found" },
       #if JUCE_WINDOWS
        { "a scanner that never links",     quitsAtOnce,                                {},  "did not join its link" },
       #else
        { "not a scanner",                  quitsAtOnce,                                {},  "is not a scanner" },
       #endif
       #if ! JUCE_WINDOWS
        { "no folder for the link's pipe",  hostileScannerExecutable(), { { "TMPDIR", notAFolder.getFullPathName() } }, "could not create the pipe folder" },
       #endif
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TemporaryDirectory work;
        const auto plugins = work.get().getChildFile ("plugins");
        ASSERT_TRUE (plugins.getChildFile ("honest.vst3").create());
        const auto cacheFile = work.get().getChildFile ("cache.json");

        const auto run = runScanTool ({ "--scanner", row.scanner.getFullPathName(), "--cache", cacheFile.getFullPathName(),
                                        "-t", juce::String (timeoutSeconds), plugins.getFullPathName() }, row.environment);

        EXPECT_EQ (run.status, 2) << run.output;
        EXPECT_TRUE (run.output.contains (row.message)) << run.output;
        EXPECT_FALSE (run.output.contains ("FAILED")) << run.output;

        ScanCache cache (cacheFile, "any");
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.size(), 0u);
    }
}

namespace
{
    // Scans a folder as PluginListComponent does, one file after another on this thread.
    void scanFolderForList (juce::KnownPluginList& list, const juce::File& folder)
    {
        juce::VST3PluginFormat format;
        juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (folder.getFullPathName()), true, juce::File());

        for (juce::String name; scanner.scanNextFile (true, name);) {}
    }
}

TEST (HostileScanner, AHostsPluginListKeepsEachModulesOwnResultAndBlamesNoModuleForTheHost)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    for (const auto* name : { "crash.vst3", "wrong-file.vst3", "flood-plugs.vst3", "extra-answer.vst3", "honest.vst3" })
        ASSERT_TRUE (plugins.getChildFile (name).create());

    OutOfProcessPluginScanner::Options options;
    options.scannerExecutable = hostileScannerExecutable();
    options.logDirectory = work.get().getChildFile ("logs");
    options.timeoutMs = timeoutSeconds * 1000;

    {
        juce::KnownPluginList list;
        list.setCustomScanner (std::make_unique<OutOfProcessPluginScanner> (options));
        scanFolderForList (list, plugins);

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
        EXPECT_EQ (blacklisted, juce::StringArray (plugins.getChildFile ("crash.vst3").getFullPathName(),
                                                   plugins.getChildFile ("flood-plugs.vst3").getFullPathName(),
                                                   plugins.getChildFile ("wrong-file.vst3").getFullPathName()));
    }

    // A host that forgot to install the scanner: no file is listed or blacklisted, and the
    // host hears of it once.
    options.scannerExecutable = work.get().getChildFile ("not-installed");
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
    EXPECT_TRUE (told[0].startsWith ("could not start " + options.scannerExecutable.getFullPathName())) << told[0];
    EXPECT_TRUE (scannerUsed->getHostFailure().failed());
}

TEST (HostileScanner, TheBoundsLeaveRoomForAShellOfAThousandPlugIns)
{
    // A real module, scanned by the real scanner: shells hold hundreds of classes.
    TemporaryDirectory work;
    const auto json = work.get().getChildFile ("report.json");
    const auto run = runScanTool ({ "--no-cache", "--json", json.getFullPathName(), fixtureBundle ("FixtureShell").getFullPathName() });

    EXPECT_EQ (run.status, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("1 modules, 1000 plug-ins")) << run.output.getLastCharacters (500);

    const auto report = juce::JSON::parse (json);
    ASSERT_EQ (report["files"][0]["plugins"].size(), 1000);
    std::set<int> ids;

    for (int i = 0; i < 1000; ++i)
    {
        const auto& plugin = report["files"][0]["plugins"][i];
        EXPECT_EQ (plugin["name"].toString(), "Fixture Shell " + juce::String (i).paddedLeft ('0', 4));
        ids.insert ((int) plugin["uniqueId"]);
    }

    EXPECT_EQ (ids.size(), 1000u);
}
