/*
 * Runs telvor-scan as a child process through runScanTool and judges it from outside: by its exit
 * status, by its printed text, and by the reports, cache and logs it leaves on disk. Files that a
 * run writes go into a TemporaryDirectory, named on the command line or, for the run without
 * paths, through the child's environment. The statuses expected are 0 when no module failed, 1
 * when some did, 2 for a command line or set-up that cannot be used, and 3 for a bad path or a
 * report that could not be written. Where a test runs the tool more than once, the order matters,
 * because a later run reads the cache that an earlier one left.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/files/ScanCache.h>

#include <optional>


using namespace telvor;
using namespace telvor::detail;

// A table of command lines, each run in a process of its own. The rows share one work folder and,
// unless a row names its own, one cache file, so a module scanned for one row may come from the
// cache for a later one; the expected texts give totals that are the same either way.
TEST (ScanTool, CommandLinesGiveTheirExitStatusAndMessage)
{
    TemporaryDirectory work;
    // This folder comes to hold Two.clap, Three.vst3 and a plain text file. Scanning it with only
    // CLAP asked must find one module: the VST3 bundle is left out, and the text file, an error
    // when named by itself, is passed over when it merely lies in a scanned folder.
    const auto dir = work.get().getFullPathName();
    const auto three = fixtureBundle ("FixtureThree").getFullPathName();
    const auto missing = work.get().getChildFile ("no-such-plugins").getFullPathName();
    const auto aFile = work.get().getChildFile ("a-file");
    // Never created, so that a report meant for a file inside it fails for want of its folder.
    const auto none = work.get().getChildFile ("none");
    ASSERT_TRUE (aFile.replaceWithText ("not a folder"));
    const auto clap = work.get().getChildFile ("Two.clap").getFullPathName();
    ASSERT_TRUE (clapFixture ("Two").copyFileTo (juce::File (clap)));
    ASSERT_TRUE (fixtureBundle ("FixtureThree").copyDirectoryTo (work.get().getChildFile ("Three.vst3")));

    // One command line and what it must lead to. The message is looked for anywhere in the
    // combined output, so it may be just the telling part of a longer line.
    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        int status;
        juce::String message;
    };

    // The large numbers sit on the edges of 32 bits. As milliseconds, 2147483 seconds are
    // 2147483000, still below the signed limit of 2147483647, while 2147484 seconds are 2147484000
    // and past it. Cut to 32 bits, 4294967297 would become 1 and 4294967296 would become 0, both
    // of which look like valid values, so the tool must refuse them before narrowing. The skip row
    // names the same bundle twice and expects one module: a path given twice counts once.
    const Case cases[] =
    {
        { "unknown option",              { "--bogus" },                          2, "unknown option --bogus" },
        { "option without its value",    { "-j" },                               2, "-j needs a value" },
        { "value below the minimum",     { "--jobs=0" },                         2, "--jobs needs a whole number from 1 to 1024" },
        { "value that is no number",     { "-jx" },                              2, "-j needs a whole number from 1 to 1024" },
        // Past what the option holds, a value would wrap: a time-out into another, or none.
        { "time-out past its largest",   { "-t", "2147484", three },             2, "-t needs a whole number from 0 to 2147483" },
        { "time-out past 32 bits",       { "--timeout=4294967297", three },      2, "--timeout needs a whole number from 0 to 2147483" },
        { "the largest time-out",        { "-t", "2147483", three },             0, "1 modules, 3 plug-ins" },
        { "jobs past 32 bits",           { "-j", "4294967297", three },          2, "-j needs a whole number from 1 to 1024" },
        { "a bound past 32 bits",        { "--max-processes", "4294967296", three }, 2, "--max-processes needs a whole number from 0 to 2147483647" },
        { "memory past 32 bits",         { "--max-memory=4294967296", three },   2, "--max-memory needs a whole number from 0 to 2147483647" },
        { "value for a plain flag",      { "--quiet=yes" },                      2, "--quiet takes no value" },
        { "value joined to -j and -t",   { "-j1", "-t30", three },               0, "1 modules, 3 plug-ins" },
        { "value after '='",             { "--jobs=1", "--timeout=30", three },  0, "1 modules, 3 plug-ins" },
        { "value as the next argument",  { "-j", "1", three },                   0, "1 modules, 3 plug-ins" },
        { "time-out rule without seconds", { "--module-timeout", "Big*", three }, 2,
          "--module-timeout: a module's time-out is PATTERN=SECONDS (a whole number of seconds, 0 waits for ever), not Big*" },
        { "time-out rule of no number",  { "--module-timeout=Big*=soon", three }, 2, "not Big*=soon" },
        { "empty skip pattern",          { "--skip=", three },                   2, "--skip needs a pattern" },
        { "only skipped and good modules", { "--skip", "*Three*", three, fixtureBundle ("FixtureThree").getFullPathName() }, 0,
          "1 modules, 0 plug-ins: 0 ok" },
        { "a path that does not exist",  { three, missing },                     3, "no such file or folder: " + missing },
        { "only a path that does not exist", { missing },                        3, "no such file or folder: " + missing },
        { "a file that is not a module", { three, aFile.getFullPathName() },     3, "not a module of the formats scanned (VST3, CLAP): " + aFile.getFullPathName() },
        { "a format nobody scans",       { "--formats", "VST3,AU", three },      2, "--formats: unknown format AU (VST3 or CLAP)" },
        { "no format at all",            { "--formats=,", three },               2, "--formats needs a format (VST3 or CLAP)" },
        { "a CLAP and a VST3 module",    { clap, three },                        0, "CLAP: 1 modules, 2 plug-ins; VST3: 1 modules, 3 plug-ins" },
        { "only the CLAP ones of both",  { "--formats", "clap", dir },           0, "1 modules, 2 plug-ins" },
        { "a VST3 module, CLAP asked",   { "--formats=CLAP", three },            3, "not a module of the formats scanned (CLAP): " + three },
        { "XML report in a missing folder", { "--xml", none.getChildFile ("list.xml").getFullPathName(), three }, 3,
          "could not write " + none.getChildFile ("list.xml").getFullPathName() + ": the folder " + none.getFullPathName() + " does not exist" },
        { "JSON report onto a folder",   { "--json", dir, three },               3, "could not write " + dir + ": it is a folder" },
        // The scanners' logs go beside the cache: without a folder for them nothing is scanned.
        { "cache whose folder is a file", { "--cache", aFile.getChildFile ("cache.json").getFullPathName(), three }, 2,
          "the scan could not go on: the folder for scanner logs cannot be used: could not use "
              + aFile.getChildFile ("scanner-logs").getFullPathName() + " as a private folder" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray arguments;

        // Without this the tool would use the cache in the user's own folder. The test looks for
        // the exact argument, so a row that brings its own cache has to write the option and its
        // path as two arguments.
        if (! c.arguments.contains ("--cache"))
            arguments.addArray ({ "--cache", work.get().getChildFile ("cache.json").getFullPathName() });

        // The row's arguments come last, so that an option without its value really ends the
        // command line. With the cache option after it, the lone -j would be followed by another
        // argument that could be taken for its value.
        arguments.addArray (c.arguments);

        const auto run = runScanTool (arguments);
        // Expectations, not assertions, so that one wrong row does not keep the rest from running.
        // A run that did not end in time has status -1, which no row expects.
        EXPECT_EQ (run.status, c.status);
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
    }
}

// Four fixtures that end in four different ways, checked entry by entry in the JSON report and
// then as totals in its summary.
TEST (ScanTool, TheJsonReportSaysWhatBecameOfEachModule)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    // The copies drop the prefix: FixtureCrash becomes Crash.vst3. The names are in alphabetical
    // order, which is also the order in which the report is expected to list them.
    for (const auto* name : { "Crash", "Empty", "Three", "ThrowsStd" })
        copyBundle (fixtureBundle (juce::String ("Fixture") + name), plugins, name);

    const auto json = work.get().getChildFile ("report.json");
    // Each module in a fresh scanner, so that only a crash is tried twice: a module that gave
    // no plug-ins or an error after others in its scanner would be tried again too.
    const auto run = runScanTool ({ "--no-cache", "--modules-per-scanner", "1", "--json", json.getFullPathName(), plugins.getFullPathName() });
    // Failed modules make the status 1 but do not stop the run: the report below still covers all
    // four.
    EXPECT_EQ (run.status, 1) << run.output;

    const auto report = juce::JSON::parse (json);
    // Asserted, because the loop below indexes four entries.
    ASSERT_EQ (report["files"].size(), 4);

   #if JUCE_WINDOWS
    // The same crash is described in the operating system's own terms, so the expected reason
    // depends on the platform.
    const juce::String crashReason = "the scanner died (access violation (0xC0000005))";
   #else
    const juce::String crashReason = "the scanner died (killed by signal 11 (Segmentation fault))";
   #endif

    // A crash is diagnosed with the log its scanner left; a module with no plug-ins with what a
    // plain load of its library found; the others need no diagnosis.
    struct Expected { const char* name; const char* status; juce::String reason; int attempts; int plugins; bool diagnosedByLog; const char* diagnosis; };
    // Row i is compared with entry i of the report, so a new fixture must be added at its place in
    // the order, and the counts of four raised with it. The plug-ins of these rows add up to the 3
    // in the summary, all from Three.
    const Expected expected[] =
    {
        { "Crash",     "crashed",     crashReason,                          2, 0, true,  "" },
        { "Empty",     "no plug-ins", "No plugins found in file",           1, 0, false, "its library loads and has a VST3 entry point, but its plug-in factory gave no plug-in" },
        { "Three",     "ok",          "",                                   1, 3, false, "" },
        { "ThrowsStd", "error",       "Exception: fixture factory failed",  1, 0, false, "" },
    };

    for (int i = 0; i < 4; ++i)
    {
        const auto& e = expected[i];
        const auto& file = report["files"][i];
        // The report names a module by the path that moduleToScan gives for its bundle, so the
        // expected path is made with the same helper and not from the bundle's folder alone.
        const auto module = moduleToScan (plugins.getChildFile (juce::String (e.name) + ".vst3")).getFullPathName();
        SCOPED_TRACE (e.name);

        EXPECT_EQ (file["file"].toString(), module);
        EXPECT_EQ (file["status"].toString(), e.status);
        EXPECT_EQ (file["reason"].toString(), e.reason);
        EXPECT_EQ ((int) file["attempts"], e.attempts);
        EXPECT_EQ (file["plugins"].size(), e.plugins);
        // How long a scan takes varies from run to run, so only the presence of a sensible number
        // can be checked.
        EXPECT_GE ((double) file["seconds"], 0.0);

        // The left-behind log is named, and its last lines are given.
        const auto diagnosis = juce::StringArray::fromLines (file["diagnosis"].toString());

        if (e.diagnosedByLog)
        {
            // The prefix "log: " is five characters long, so substring (5) leaves the bare path.
            // It is asserted first, since the rest would otherwise test a cut-off piece of some
            // other text. The log has to outlive the tool, which has already ended here.
            ASSERT_TRUE (diagnosis[0].startsWith ("log: ")) << diagnosis[0];
            EXPECT_TRUE (juce::File (diagnosis[0].substring (5)).existsAsFile());
            // The message thread may log that it is ready after the link thread logged the request.
            EXPECT_TRUE (diagnosis.contains ("[Scanner] Scanning single plugin: " + module + " (format: VST3)")) << file["diagnosis"].toString();
        }
        else
        {
            EXPECT_EQ (file["diagnosis"].toString(), e.diagnosis);
        }
    }

    const auto& summary = report["summary"];
    EXPECT_EQ ((int) summary["files"], 4);
    EXPECT_EQ ((int) summary["plugins"], 3);

    // The summary counts under the same words that the entries use as their status. Each of the
    // four ends occurs once, so a module counted under the wrong heading shows up as a 0 and a 2.
    for (const auto* status : { "ok", "no plug-ins", "error", "crashed" })
        EXPECT_EQ ((int) summary[status], 1) << status;
}

// A failed report must cost neither the other report nor the cache.
TEST (ScanTool, WhatWasScannedStillGoesWhereItCanWhenOneReportFails)
{
    TemporaryDirectory work;
    const auto xml = work.get().getChildFile ("missing").getChildFile ("list.xml");
    const auto json = work.get().getChildFile ("report.json");
    const auto cacheFile = work.get().getChildFile ("cache.json");

    // The module itself is good, so the status of 3 can come only from the XML report, whose
    // folder does not exist.
    const auto run = runScanTool ({ "--cache", cacheFile.getFullPathName(), "--xml", xml.getFullPathName(),
                                "--json", json.getFullPathName(), fixtureBundle ("FixtureThree").getFullPathName() });

    EXPECT_EQ (run.status, 3);
    EXPECT_TRUE (run.output.contains ("could not write " + xml.getFullPathName())) << run.output;
    EXPECT_FALSE (xml.exists());
    EXPECT_EQ ((int) juce::JSON::parse (json)["summary"]["plugins"], 3);

    // The file is read back in the test's own process, once the tool has ended. The entries are
    // there only after load(), so it comes before size().
    ScanCache cache (cacheFile, "any");
    EXPECT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), 1u);
}

// Sends spaces and non-ASCII letters through every place a path passes: the arguments, the folder
// search, standard output, both reports and the cache.
TEST (ScanTool, NamesWithSpacesAndLettersBeyondAsciiSurviveTheCommandLineAndTheReports)
{
    TemporaryDirectory work;
    // The names are spelled as UTF-8 bytes and wrapped in CharPointer_UTF8, because a juce::String
    // made from a plain char pointer expects ASCII. A hex escape in C++ takes in all hex digits
    // that follow it, so a letter from a to f directly after one would need the literal to be
    // split; here r and m follow.
    const auto folder = work.get().getChildFile (juce::CharPointer_UTF8 ("Plug-ins f\xc3\xbcr \xce\xa9mega"));
    ASSERT_TRUE (folder.createDirectory());
    const auto module = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), folder, juce::CharPointer_UTF8 ("Drei \xc3\x9c")));
    const auto json = folder.getChildFile (juce::CharPointer_UTF8 ("r\xc3\xa9sultat.json"));
    const auto xml = folder.getChildFile (juce::CharPointer_UTF8 ("liste \xc3\xa9.xml"));

    const auto run = runScanTool ({ "--cache", folder.getChildFile ("cache.json").getFullPathName(), "--json", json.getFullPathName(),
                                "--xml", xml.getFullPathName(), folder.getFullPathName() });

    EXPECT_EQ (run.status, 0) << run.output;
    // The fields of a plug-in's line are separated by a bar with a space on either side. The bar
    // in Instrument|Synth has no spaces, since it belongs to a single field.
    EXPECT_TRUE (run.output.contains ("Fixture Bravo | TELVOR Fixtures | 1.2.3 | Instrument|Synth | instrument | " + module.getFullPathName())) << run.output;

    const auto report = juce::JSON::parse (json);
    ASSERT_EQ (report["files"].size(), 1);
    EXPECT_EQ (report["files"][0]["file"].toString(), module.getFullPathName());

    juce::KnownPluginList list;
    const auto parsed = juce::parseXML (xml);
    // Asserted, because the next line dereferences the result, which is null when the file is
    // absent or is not well-formed XML.
    ASSERT_NE (parsed, nullptr);
    // The XML is read by JUCE's own plug-in list, which shows that a JUCE host could load it, and
    // not only that the path occurs in the text.
    list.recreateFromXml (*parsed);
    ASSERT_EQ (list.getNumTypes(), 3);
    EXPECT_EQ (list.getTypes()[0].fileOrIdentifier, module.getFullPathName());

    // The cache knows the module by the same name: a second run takes it from there.
    const auto again = runScanTool ({ "--cache", folder.getChildFile ("cache.json").getFullPathName(), folder.getFullPathName() });
    // The hit depends on the path stored by the first run being equal to the one found now; a name
    // damaged on its way into or out of the cache file would be scanned anew.
    EXPECT_TRUE (again.output.contains ("1 from the cache")) << again.output;
}

// No path and no cache option are given, so the environment alone decides where the tool looks and
// where it keeps its cache. Pointing those variables into a temporary home keeps the user's own
// folders out of the test.
TEST (ScanTool, WithoutPathsScansTheStandardFoldersAndKeepsItsCacheInTheUsersOwn)
{
    TemporaryDirectory home;

    // Folders that CLAP_PATH names come before the standard ones.
    const auto listed = home.get().getChildFile ("listed");
    ASSERT_TRUE (listed.createDirectory());
    const auto listedClap = listed.getChildFile ("Listed.clap");
    ASSERT_TRUE (clapFixture ("Two").copyFileTo (listedClap));

   #if JUCE_WINDOWS
    const auto local = home.get().getChildFile ("Local");
    const auto userFolder = local.getChildFile ("Programs").getChildFile ("Common").getChildFile ("VST3");
    const auto sharedFolder = home.get().getChildFile ("Common Files").getChildFile ("VST3");
    const auto userClapFolder = local.getChildFile ("Programs").getChildFile ("Common").getChildFile ("CLAP");
    const auto sharedClapFolder = home.get().getChildFile ("Common Files").getChildFile ("CLAP");
    const auto cacheFolder = local.getChildFile ("TELVOR").getChildFile ("telvor-scan");
    // Under Wine the CommonProgramFiles handed to a child is replaced as the child starts;
    // moving CommonProgramW6432 as well keeps it.
    const auto common = sharedFolder.getParentDirectory().getFullPathName();
    // Both common-files variables get the same value, so the shared folders come out the same
    // whichever of them the tool ends up seeing.
    const std::map<juce::String, juce::String> environment { { "LOCALAPPDATA", local.getFullPathName() },
                                                             { "CommonProgramFiles", common }, { "CommonProgramW6432", common },
                                                             { "CLAP_PATH", listed.getFullPathName() } };
   #else
    // The folders for all users are the system's own; /usr/lib/vst3 and /usr/lib/clap hold the
    // zam-plugins.
    const auto userFolder = home.get().getChildFile (".vst3");
    const auto sharedFolder = juce::File ("/usr/lib/vst3");
    const auto userClapFolder = home.get().getChildFile (".clap");
    const auto cacheFolder = home.get().getChildFile (".cache").getChildFile ("telvor-scan");
    // XDG_CACHE_HOME is overridden together with HOME: a value inherited from the test's own
    // environment could place the cache outside the temporary home, while the test looks for it
    // under .cache there.
    const std::map<juce::String, juce::String> environment { { "HOME", home.get().getFullPathName() }, { "XDG_CACHE_HOME", {} },
                                                             { "CLAP_PATH", listed.getFullPathName() } };
   #endif

    ASSERT_TRUE (userFolder.createDirectory());
    const auto mine = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), userFolder, "Mine"));
    ASSERT_TRUE (userClapFolder.createDirectory());
    const auto myClap = userClapFolder.getChildFile ("MyClap.clap");
    ASSERT_TRUE (clapFixture ("Two").copyFileTo (myClap));

   #if JUCE_WINDOWS
    ASSERT_TRUE (sharedFolder.createDirectory());
    const auto shared = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), sharedFolder, "Shared"));
    ASSERT_TRUE (sharedClapFolder.createDirectory());
    const auto sharedClap = sharedClapFolder.getChildFile ("SharedClap.clap");
    ASSERT_TRUE (clapFixture ("Two").copyFileTo (sharedClap));
   #else
    // Nothing is copied into the system's folders here, so ZamComp must already be installed on
    // the machine in both formats for this test to pass.
    const auto shared = sharedFolder.getChildFile ("ZamComp.vst3");
    const auto sharedClap = juce::File ("/usr/lib/clap/ZamComp.clap");
   #endif

    const auto run = runScanTool ({}, environment);

    // Other modules in the system's folders may fail on some machine; these may not, VST3 and
    // CLAP alike.
    EXPECT_TRUE (run.status == 0 || run.status == 1) << run.output;

    // A plug-in's line ends with the path of its module. Matching from the last bar to the line
    // break therefore shows that the module gave a plug-in, and not just that its path was
    // mentioned in some message.
    for (const auto& module : { mine, shared, myClap, sharedClap, listedClap })
        EXPECT_TRUE (run.output.contains ("| " + module.getFullPathName() + "\n")) << module.getFullPathName() << "\n" << run.output;

    // The cache is in the user's own folder, and the next run takes everything from it.
    ScanCache cache (cacheFolder.getChildFile ("cache.json"), "any");
    EXPECT_TRUE (cache.load().wasOk());
    // Only a lower bound, because the number of modules in the system's folders differs between
    // machines.
    EXPECT_GE (cache.size(), 2u);

    const auto again = runScanTool ({}, environment);
    // The count was read before the second run, so it is what the first one stored. The semicolons
    // on both sides keep a count from matching the end of a longer one: with 5 entries, "; 5 from
    // the cache;" is not found in "; 15 from the cache;".
    EXPECT_TRUE (again.output.contains ("; " + juce::String (cache.size()) + " from the cache;")) << again.output;
}

// Three runs over one cache and one crashing module. Each run checks the log folder that the
// former left, so their order cannot change.
TEST (ScanTool, KeepsOnlyTheLogsThatTheLatestReportPointsTo)
{
    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");
    // The tool keeps its logs in the folder of the cache file, so naming the cache also decides
    // where they go.
    const auto logs = work.get().getChildFile ("scanner-logs");
    const auto crash = fixtureBundle ("FixtureCrash").getFullPathName();
    // Lists the folders anew at each call, since every run may remove or replace them.
    const auto logFolders = [&] { return logs.findChildFiles (juce::File::findDirectories, false, "scanner-*"); };

    // The crashing module is tried twice; only the log of the attempt that the report names stays.
    auto run = runScanTool ({ "--cache", cacheFile.getFullPathName(), crash });
    EXPECT_EQ (run.status, 1) << run.output;
    ASSERT_EQ (logFolders().size(), 1);
    // Kept to be compared after the next two runs: the cached failure must leave this very folder,
    // and the repeated scan must put another in its place.
    const auto first = logFolders()[0];
    EXPECT_FALSE (first.findChildFiles (juce::File::findFiles, false, "telvor_scanner_*.log").isEmpty());

    // Served from the cache, the failure is still reported, so its log stays.
    run = runScanTool ({ "--cache", cacheFile.getFullPathName(), crash });
    EXPECT_EQ (run.status, 1);
    ASSERT_EQ (logFolders().size(), 1);
    EXPECT_EQ (logFolders()[0], first);

    // Scanned again, the new failure's log replaces the old one.
    run = runScanTool ({ "--cache", cacheFile.getFullPathName(), "--retry-failed", crash });
    EXPECT_EQ (run.status, 1);
    ASSERT_EQ (logFolders().size(), 1);
    // The count of one together with a different folder shows both halves: the new log was kept
    // and the old one was removed.
    EXPECT_NE (logFolders()[0], first);
}


TEST (ScanTool, TheHelpAndTheReadmeGiveTheDefaultsThatTheOptionsHold)
{
    // Each default is written once, in the options; the help prints it from there, and the
    // README's table must say the same.
    const ScannerOptions scanners;
    constexpr juce::int64 megabyte = 1024 * 1024;

    struct Row { const char* option; juce::int64 value; };
    // Each value is turned into the unit that its option takes: milliseconds into seconds, bytes
    // into megabytes, and plain counts as they are. A default of 30000 ms, for example, would have
    // to be shown as 30. The division drops any remainder, so a default should be a whole number
    // of its unit.
    const Row rows[] =
    {
        { "--timeout",             scanners.timeoutMs / 1000 },
        { "--modules-per-scanner", scanners.modulesPerScanner },
        { "--max-memory",          scanners.limits.memoryBytes / megabyte },
        { "--max-processes",       scanners.limits.processes },
        { "--max-open-files",      scanners.limits.openFiles },
        { "--max-file-size",       scanners.limits.fileSizeBytes / megabyte },
    };

    const auto help = runScanTool ({ "--help" });
    ASSERT_EQ (help.status, 0);
    const auto readme = juce::StringArray::fromLines (sourceFile ("README.md").loadFileAsString());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.option);

        // In the help, from the option to the next option.
        const auto fromOption = help.output.fromFirstOccurrenceOf (juce::String (row.option) + " ", false, false);
        // Cutting at the next line that begins an option keeps the default of a later option from
        // passing for this one's. An option absent from the help gives empty text here, and the
        // check below fails; for the last option, with no other after it, the text runs to the
        // end.
        const auto entry = fromOption.upToFirstOccurrenceOf ("\n  -", false, false);
        EXPECT_TRUE (entry.contains ("default: " + juce::String (row.value))) << entry;

        // In the README, its row of the options' table.
        juce::String readmeRow;

        // The leading bar limits the search to table rows, and the backquote must stand directly
        // before the option's name. If several rows match, the last one counts; if none does, the
        // row stays empty and the check fails.
        for (const auto& line : readme)
            if (line.startsWith ("|") && line.contains ("`" + juce::String (row.option)))
                readmeRow = line;

        EXPECT_TRUE (readmeRow.contains ("default " + juce::String (row.value))) << readmeRow;
    }
}

TEST (ScanTool, OneVersionFromTheBuildInTheToolAndBothModules)
{
    const auto run = runScanTool ({ "--version" });
    EXPECT_EQ (run.status, 0);
    // The version is a string literal that the compiler joins to the one before it. Trimming is
    // needed because runScanTool adds a line break after each stream. As the whole output is
    // compared, the tool may print nothing else, on standard error either.
    EXPECT_EQ (run.output.trim(), "telvor-scan " TELVOR_VERSION);

    for (const auto* module : { "modules/telvor_scanner_host/telvor_scanner_host.h", "modules/telvor_scanner_wire/telvor_scanner_wire.h" })
    {
        SCOPED_TRACE (module);
        // Takes the rest of the line after the version label in the module's declaration; trimming
        // removes the spaces that align it. A header without such a line gives empty text and
        // fails the comparison.
        const auto declared = sourceFile (module).loadFileAsString().fromFirstOccurrenceOf ("\n  version:", false, false)
                                                                    .upToFirstOccurrenceOf ("\n", false, false).trim();
        EXPECT_EQ (declared, TELVOR_VERSION);
    }
}

// The user's rules (a module's own time-out, the skip list) and the summary that groups what
// went wrong, so that a user can act on it without reading the JSON.
TEST (ScanTool, TheUsersRulesDecideAndTheSummaryGroupsWhatWentWrong)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    // Copies a fixture into the scanned folder under another name and returns its path as the tool
    // reports it.
    const auto module = [&] (const char* fixtureName, const char* name)
    {
        return moduleToScan (copyBundle (fixtureBundle (fixtureName), plugins, name)).getFullPathName();
    };

    const auto three = module ("FixtureThree", "Three");
    const auto crash = module ("FixtureCrash", "Crash");
    // The same blocking fixture is copied twice under two names, so that only the name decides its
    // fate: this copy falls under the time-out rule, Unwanted under the skip list.
    const auto limited = module ("FixtureBlocks", "Limited");
    const auto empty = module ("FixtureEmpty", "Empty");
    const auto missing = module ("FixtureNeedsMissingLibrary", "Missing");
    const auto throws = module ("FixtureThrowsStd", "Throws");
    const auto unwanted = module ("FixtureBlocks", "Unwanted");
    const auto json = work.get().getChildFile ("report.json");

    // No default time-out: only the rule ends the blocking module, and the skip list keeps the
    // other from hanging the run.
    const auto run = runScanTool ({ "--no-cache", "-t", "0", "--modules-per-scanner", "1", "--module-timeout", "Limited*=1",
                                    "--skip", "Unwanted.vst3", "--json", json.getFullPathName(), plugins.getFullPathName() });
    // With the default time-out off, a rule or skip that did not take hold would leave the tool
    // waiting on a blocking module until runScanTool gives up, and the status would be -1.
    EXPECT_EQ (run.status, 1) << run.output;

    // Builds a whole group as the summary prints it, such as "Crashed (1):", a line break, and the
    // path indented by four spaces. The number comes from the lines given, so a group that also
    // held some other module would not match.
    const auto groupOf = [&] (const juce::String& heading, const juce::StringArray& lines)
    {
        return run.output.contains (heading + " (" + juce::String (lines.size()) + "):\n    " + lines.joinIntoString ("\n    ") + "\n");
    };

    EXPECT_TRUE (groupOf ("Crashed", { crash })) << run.output;
    EXPECT_TRUE (groupOf ("Timed out", { limited })) << run.output;
    // Written out instead of using groupOf, because the line goes on with the system loader's own
    // message, which is not the same everywhere.
    EXPECT_TRUE (run.output.contains ("Could not load a library (1):\n    " + missing + ": its library could not be loaded: ")) << run.output;
    EXPECT_TRUE (groupOf ("Threw or answered an error", { throws + ": Exception: fixture factory failed" })) << run.output;
    EXPECT_TRUE (groupOf ("Held no plug-ins", { empty })) << run.output;
    EXPECT_TRUE (groupOf ("Skipped", { unwanted + ": on the skip list" })) << run.output;
    // Seven modules, one for each outcome, so the seven counts are all 1; the 3 plug-ins all come
    // from Three.
    EXPECT_TRUE (run.output.contains ("7 modules, 3 plug-ins: 1 ok, 1 without plug-ins, 1 errors, 1 timed out, 1 crashed, 1 not loaded, 1 skipped;"))
        << run.output;
    // A skipped module is no failure.
    EXPECT_FALSE (run.output.contains ("FAILED (skipped)")) << run.output;

    // The rule's second, not the default's wait for ever: in a fresh scanner its time-out is
    // final at once, and it is killed as soon as its second is over.
    const auto report = juce::JSON::parse (json);
    // Left without a value until the module is found, so that an absent entry is not mistaken for
    // one that took 0 seconds.
    std::optional<double> limitedSeconds;

    for (int i = 0; i < report["files"].size(); ++i)
        if (report["files"][i]["file"].toString() == limited)
            limitedSeconds = (double) report["files"][i]["seconds"];

    ASSERT_TRUE (limitedSeconds.has_value()) << "the report names no " << limited;
    // It cannot have been ended before its one second was over; the upper bound leaves a second
    // and a half for starting and killing the scanner.
    EXPECT_GE (*limitedSeconds, 1.0);
    EXPECT_LT (*limitedSeconds, 2.5);

    // A module that went wrong is listed as its path, a colon and the reason, so the good module's
    // path must not be followed by a colon anywhere.
    EXPECT_FALSE (run.output.contains (three + ":")) << run.output;
}

// --rescan scans named modules again though the cache knows them; without other paths, only them.
TEST (ScanTool, NamedModulesAreScannedAgainWhateverTheCacheHolds)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto three = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "Empty");
    const auto cache = work.get().getChildFile ("cache.json").getFullPathName();

    const auto empty = plugins.getChildFile ("Empty.vst3");

    // What each run scanned, as -v tells it; the rest came from the cache.
    struct Step { const char* what; juce::StringArray arguments; juce::String summary; juce::Array<juce::File> scanned; };
    // The steps build on each other: the first fills the cache that the later ones read. In the
    // third, for example, the folder holds two modules and one is named again, so one is scanned
    // and one comes from the cache. In the fourth no folder is given, and the total falls to one
    // module.
    const Step steps[] =
    {
        { "first scan",                   { plugins.getFullPathName() },                                      "2 modules, 3 plug-ins", { three, empty } },
        { "all from the cache",           { plugins.getFullPathName() },                                      "2 from the cache",      {} },
        { "one named again, in a folder", { plugins.getFullPathName(), "--rescan", three.getFullPathName() }, "1 from the cache",      { three } },
        { "only the one named",           { "--rescan", three.getFullPathName() },                            "1 modules, 3 plug-ins: 1 ok", { three } },
        { "a folder named again",         { "--rescan", plugins.getFullPathName() },                          "0 from the cache",      { three, empty } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        auto arguments = step.arguments;
        arguments.addArray ({ "--cache", cache, "-v" });
        const auto run = runScanTool (arguments);
        EXPECT_TRUE (run.output.contains (step.summary)) << run.output;

        // Checks both modules in both directions: one that should have been scanned but was not
        // fails, and so does one that was scanned although the cache should have served it.
        for (const auto& bundle : { three, empty })
            EXPECT_EQ (run.output.contains ("scanning " + moduleToScan (bundle).getFullPathName() + "\n"), step.scanned.contains (bundle))
                << bundle.getFileName() << "\n" << run.output;
    }

    // The steps above have left this module in the cache more than once, yet naming it must still
    // scan it. It is the only module of the run and a good one, so the status is 0.
    const auto last = runScanTool ({ "--cache", cache, "--rescan", three.getFullPathName() });
    EXPECT_TRUE (last.output.contains ("0 from the cache")) << last.output;
    EXPECT_EQ (last.status, 0) << last.output;
}
