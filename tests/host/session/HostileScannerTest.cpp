#include "TestSupport.h"

#include <telvor_scanner_host/files/ScanCache.h>
#include <telvor_scanner_host/process/ScannerProcess.h>

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <set>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

// A scanner runs plug-in code, which can do anything the scanner can: these tests put a
// stand-in scanner that misbehaves on purpose (tests/hostile) behind the real coordinator,
// session, pool, job, tool and KnownPluginList scanner, and check that the host stays up,
// bounded in time and memory, and files nothing under the wrong module.

using namespace telvor;
using namespace telvor::detail;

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
        juce::File work, cacheFile, xml, scanner;

        const juce::var& file (int i) const    { return report["files"][i]; }
    };

    // A file of the user's that a scanner's log could be made to point to: its text must never
    // reach a report.
    constexpr auto secretText = "the user's secret, which no report may hold";

    // Each module is an empty file named after what the stand-in scanner is to do with it;
    // the first ones are made the biggest, so that they are scanned first.
    Scan scanWithHostileScanner (const TemporaryDirectory& work, const juce::StringArray& modules,
                                 const juce::StringArray& extraArguments = {}, const std::map<juce::String, juce::String>& environment = {})
    {
        Scan scan;
        scan.work = work.get();
        const auto plugins = work.get().getChildFile ("plugins");
        plugins.createDirectory();
        work.get().getChildFile ("secret.txt").replaceWithText (secretText);

        for (int i = 0; i < modules.size(); ++i)
            plugins.getChildFile (modules[i]).replaceWithText (juce::String::repeatedString ("x", 100 * (modules.size() - i)));

        scan.cacheFile = work.get().getChildFile ("cache.json");
        scan.xml = work.get().getChildFile ("list.xml");
        const auto json = work.get().getChildFile ("report.json");

        // On Windows what is left running is found by its executable's name, and the other
        // tests that run meanwhile start the stand-in too: each scan runs a copy of its own.
        scan.scanner = hostileScannerExecutable();
       #if JUCE_WINDOWS
        scan.scanner = work.get().getChildFile (scan.scanner.getFileNameWithoutExtension() + "-" + juce::String::toHexString (juce::Random().nextInt64()))
                           .withFileExtension (scan.scanner.getFileExtension());
        EXPECT_TRUE (hostileScannerExecutable().copyFileTo (scan.scanner));
       #endif

        juce::StringArray arguments { "--scanner", scan.scanner.getFullPathName(), "-j", "1", "-t", juce::String (timeoutSeconds),
                                      "--cache", scan.cacheFile.getFullPathName(), "--json", json.getFullPathName(),
                                      "--xml", scan.xml.getFullPathName() };
        arguments.addArray (extraArguments);
        arguments.add (plugins.getFullPathName());

        scan.run = runScanTool (arguments, environment, 120000);
        scan.report = juce::JSON::parse (json);
        return scan;
    }

    // No description may be filed under another module than the one it describes, nor kept
    // from an answer that did not end well: in the report, or in the cache, which must hold
    // for each module just what the report says of it.
    void expectNothingMisfiled (const Scan& scan)
    {
        ScanCache cache (scan.cacheFile, "any");
        ASSERT_TRUE (cache.load().wasOk());
        auto* files = scan.report["files"].getArray();
        ASSERT_NE (files, nullptr);
        EXPECT_EQ (cache.size(), (size_t) files->size());

        const auto cachedByFile = [] (const juce::File& cacheFile)
        {
            std::map<juce::String, juce::var> byFile;
            const auto json = juce::JSON::parse (cacheFile);

            if (auto* entries = json["entries"].getArray())
                for (const auto& entry : *entries)
                    byFile[entry["result"]["file"].toString()] = entry["result"];

            return byFile;
        } (scan.cacheFile);

        for (const auto& f : *files)
        {
            SCOPED_TRACE (f["file"].toString());

            for (const auto& p : *f["plugins"].getArray())
                EXPECT_EQ (p["file"].toString(), f["file"].toString());

            if (f["status"].toString() != "ok")
            {
                EXPECT_EQ (f["plugins"].size(), 0);
            }

            const auto cached = cachedByFile.find (f["file"].toString());
            ASSERT_NE (cached, cachedByFile.end());
            EXPECT_EQ (cached->second["status"].toString(), f["status"].toString());
            EXPECT_EQ (juce::JSON::toString (cached->second["plugins"]), juce::JSON::toString (f["plugins"]));
        }
    }

    void expectNothingLeftRunning (const Scan& scan)
    {
       #if JUCE_WINDOWS
        // Whatever a scanner started under the tool ran this scan's copy of the stand-in.
        for (int i = 0; i < 100 && ! processesRunning (scan.scanner).isEmpty(); ++i)
            juce::Thread::sleep (50);

        EXPECT_TRUE (processesRunning (scan.scanner).isEmpty());
       #else
        // Whatever a scanner started has the scanner's log folder as its temporary folder.
        EXPECT_TRUE (nothingRunsUnder (scan.work));
       #endif
    }

    juce::String statusOf (const Scan& scan, int i)   { return scan.file (i)["status"].toString(); }
}

TEST (HostileScanner, WhatAScannerDoesStaysInItsModulesResult)
{
    enum class Time { quick, timeOut };

    struct Row
    {
        const char* mode;
        const char* status;
        const char* reason;     // a part of the reason, or empty
        int attempts;
        Time time = Time::quick;
        bool posixOnly = false;
        juce::StringArray arguments = {};
    };

    // A quick row ends well before the time-out; a time-out row takes the time-out, and no
    // more than a moment beyond it: the scanner is killed at once, not after a grace.
    const double timeout = timeoutSeconds, quickRun = 4.0, killedWithin = 1.0;

    const Row rows[] =
    {
        { "honest",             "ok",        "",                                                   1 },
        { "flood-plugs",        "error",     "more than 8192 plug-in descriptions",                1 },
        { "long-names",         "error",     "more than 8388608 bytes in answer to one request",   1 },
        { "slow-plugs",         "timed out", "no answer within 3 s",                               1, Time::timeOut },
        { "huge-frame",         "error",     "a message of 2147483647 bytes, over the limit",      1 },
        { "bad-magic",          "error",     "a message header with a wrong magic number",         1 },
        { "print-flood",        "timed out", "no answer within 3 s",                               1, Time::timeOut },
        { "newline-flood",      "ok",        "",                                                   1 },
        { "wrong-file",         "error",     "a plug-in in another file",                          1 },
        { "wrong-format",       "error",     "a plug-in of another format",                        1 },
        { "respelled",          "ok",        "",                                                   1 },
        { "bare-done",          "error",     "held no description and no error",                   1 },
        { "unknown-type",       "error",     "a type that no scanner sends",                       1 },
        { "hang",               "timed out", "no answer within 3 s",                               1, Time::timeOut },
        { "crash",              "crashed",   "the scanner died",                                   2 },
        { "crash-once",         "ok",        "",                                                   2 },
        { "daemon-then-hang",   "timed out", "no answer within 3 s",                               1, Time::timeOut },
        { "daemon-then-answer", "ok",        "",                                                   1 },
        { "grab-memory",        "error",     "the scanner went past its memory bound of 256 MB, and was killed", 1, Time::quick, false, { "--max-memory", "256" } },
        { "spawn-processes",    "error",     "reached its bound of 16 processes",                  1, Time::quick, false, { "--max-processes", "16" } },
       #if ! JUCE_WINDOWS
        { "spawn-threads",      "error",     "reached its bound of 64 processes and threads",      1, Time::quick, true,  { "--max-processes", "64" } },
        { "open-files",         "error",     "reached its bound of 128 open files",                1, Time::quick, true,  { "--max-open-files", "128" } },
        { "big-file",           "error",     "went past its bound of 1 MB on the size of a file it writes", 1, Time::quick, true, { "--max-file-size", "1" } },
       #endif
        { "log-fifo",           "crashed",   "the scanner died",                                   2, Time::quick, true },
        { "log-zero",           "crashed",   "the scanner died",                                   2, Time::quick, true },
        { "log-huge",           "crashed",   "the scanner died",                                   2, Time::quick, true },
        { "log-secret",         "crashed",   "the scanner died",                                   2, Time::quick, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.mode);

       #if JUCE_WINDOWS
        if (row.posixOnly)
            continue;
       #endif

        TemporaryDirectory work;
        const auto scan = scanWithHostileScanner (work, { juce::String (row.mode) + ".vst3" }, row.arguments);
        std::cout << "  " << row.mode << ": " << juce::String (scan.run.seconds, 2) << " s, peak "
                  << scan.run.peakMemoryBytes / (1024 * 1024) << " MB" << std::endl;

        EXPECT_EQ (scan.run.status, juce::String (row.status) == "ok" ? 0 : 1) << scan.run.output.getLastCharacters (2000);
        ASSERT_EQ (scan.report["files"].size(), 1) << scan.run.output.getLastCharacters (2000);
        EXPECT_EQ (statusOf (scan, 0), row.status);
        EXPECT_TRUE (scan.file (0)["reason"].toString().contains (row.reason)) << scan.file (0)["reason"].toString();
        EXPECT_EQ ((int) scan.file (0)["attempts"], row.attempts);
        EXPECT_GT (scan.run.peakMemoryBytes, 0);
        EXPECT_LT (scan.run.peakMemoryBytes, memoryBound);

        if (row.time == Time::timeOut)
        {
            EXPECT_GE ((double) scan.file (0)["seconds"], timeout);
            EXPECT_LT ((double) scan.file (0)["seconds"], timeout + killedWithin);
        }
        else
        {
            EXPECT_LT (scan.run.seconds, quickRun);
        }

        // What the tool prints of a plug-in's text is bounded, whatever the plug-in sent.
        EXPECT_LT (scan.run.output.getNumBytesAsUTF8(), (size_t) 64 * 1024) << scan.run.output.getLastCharacters (2000);

        // A diagnosis is the last lines of a log, whatever was put in the log's place, and no
        // file that the log's place leads to is read.
        const auto diagnosis = scan.file (0)["diagnosis"].toString();
        EXPECT_LT (diagnosis.getNumBytesAsUTF8(), 64 * 1024);
        EXPECT_FALSE (juce::JSON::toString (scan.report).contains (secretText)) << diagnosis;

        expectNothingMisfiled (scan);
        expectNothingLeftRunning (scan);
    }
}

TEST (HostileScanner, EachModuleKeepsItsOwnAnswerAndOnlyAFreshScannersFailureIsFinal)
{
    // Modules scanned in one scanner, in this order; what each must come to, and in how many
    // attempts. A failure in a scanner that had loaded other modules first may have been left
    // by them, so it is tried once more in a fresh scanner; a fresh scanner's answer is final.
    struct Module { const char* name; const char* status; int attempts; };

    struct Row
    {
        const char* what;
        std::vector<Module> modules;
        double seconds;     // the longest the whole run may take
    };

    const double quick = 4.0;

    const Row rows[] =
    {
        // The first answer comes twice: the second copy arrives while the next module is asked
        // about. The scanner is killed for it, and the next module is scanned again.
        { "an answer for another request",  { { "extra-answer", "ok", 1 }, { "honest.1", "ok", 2 }, { "honest.2", "ok", 1 } }, quick },
        { "a time-out after another module", { { "honest", "ok", 1 }, { "hang-unless-fresh", "ok", 2 } },     timeoutSeconds + quick },
        { "an error after another module",  { { "honest", "ok", 1 }, { "error-unless-fresh", "ok", 2 } },     quick },
        { "no plug-ins after another module", { { "honest", "ok", 1 }, { "empty-unless-fresh", "ok", 2 } },   quick },
        { "an error everywhere",            { { "honest", "ok", 1 }, { "refuse", "error", 2 } },              quick },
        { "an error in a fresh scanner",    { { "refuse", "error", 1 } },                                    quick },
        // A scanner that fills the pipe its requests come on holds the next module's request
        // no longer than the module's time-out (it held it 16 s against a time-out of 5), and
        // the module is tried again in a fresh scanner: two scanners start.
        { "a full request pipe",            { { "fill-pipe-then-answer", "ok", 1 }, { "honest", "ok", 2 } }, timeoutSeconds + 2 * quick },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

       #if JUCE_WINDOWS
        if (juce::String (row.modules.front().name).startsWith ("fill-pipe"))
            continue;
       #endif

        juce::StringArray names;

        for (const auto& m : row.modules)
            names.add (juce::String (m.name) + ".vst3");

        TemporaryDirectory work;
        const auto scan = scanWithHostileScanner (work, names);
        ASSERT_EQ (scan.report["files"].size(), (int) row.modules.size()) << scan.run.output;
        EXPECT_LT (scan.run.seconds, row.seconds);

        for (const auto& m : row.modules)
        {
            SCOPED_TRACE (m.name);
            const juce::var* found = nullptr;

            for (const auto& f : *scan.report["files"].getArray())
                if (juce::File (f["file"].toString()).getFileName() == juce::String (m.name) + ".vst3")
                    found = &f;

            ASSERT_NE (found, nullptr);
            EXPECT_EQ ((*found)["status"].toString(), m.status) << (*found)["reason"].toString();
            EXPECT_EQ ((int) (*found)["attempts"], m.attempts);

            if (juce::String (m.status) == "ok")
            {
                ASSERT_EQ ((*found)["plugins"].size(), 1);
                EXPECT_EQ ((*found)["plugins"][0]["name"].toString(), "Honest " + juce::File ((*found)["file"].toString()).getFileNameWithoutExtension());
            }
        }

        expectNothingMisfiled (scan);
    }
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

    // Well-formed XML 1.0, and the framework reads it back.
    expectWellFormedXml (scan.xml);
    const auto parsed = juce::parseXML (scan.xml);
    ASSERT_NE (parsed, nullptr);
    juce::KnownPluginList list;
    list.recreateFromXml (*parsed);
    ASSERT_EQ (list.getNumTypes(), 1);
    EXPECT_TRUE (list.getTypes()[0].name.startsWith ("Evil"));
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

#if ! JUCE_WINDOWS
TEST (HostileScanner, AHostThatTheSystemDeniesThreadsOrProcessesEndsCleanlyAndBlamesNoModule)
{
    // The system counts a user's processes and threads against a limit; each step of the
    // tool's that starts one (its interrupt watcher, its storing thread, the pool's threads,
    // a scanner's launcher, pipe reader and pings, the scanner's process) meets the limit at
    // some count. Wherever it does, the tool ends with a failure of its own, said once, not an
    // abort, and blames no module for it.
    if (geteuid() == 0)
        GTEST_SKIP() << "the system does not limit root's processes; the unprivileged run tries this";

    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");
    std::set<int> statuses;

    for (int limit = 1; limit <= 40; ++limit)
    {
        SCOPED_TRACE ("at most " + juce::String (limit) + " processes and threads");
        ScannerProcess tool;
        ScannerProcess::Options options;
        options.arguments = { "--nproc=" + juce::String (limit), "--", scanToolExecutable().getFullPathName(),
                              "-j", "2", "--cache", cacheFile.getFullPathName(), fixtureBundle ("FixtureThree").getFullPathName() };
        // A sanitized build checks for leaks at exit from a thread of its own, which the limit
        // denies it too: its fatal error would stand in for the tool's own exit status.
        const auto sanitizer = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
        options.environment["ASAN_OPTIONS"] = (sanitizer.isNotEmpty() ? sanitizer + ":" : juce::String()) + "detect_leaks=0";
        ASSERT_TRUE (tool.start (juce::File ("/usr/bin/prlimit"), options));
        ASSERT_TRUE (tool.waitForExit (60000));

        const auto output = tool.getOutputLines().joinIntoString ("\n") + "\n" + tool.getErrorLines().joinIntoString ("\n");
        statuses.insert (tool.getExitCode());
        EXPECT_EQ (tool.getTerminationSignal(), 0) << output;
        EXPECT_FALSE (output.contains ("terminate called")) << output;

        // 2: a failure of the host's own.
        if (tool.getExitCode() == 2)
        {
            EXPECT_EQ (output.indexOf ("the scan could not"), output.lastIndexOf ("the scan could not")) << "told more than once:\n" << output;
            EXPECT_TRUE (output.contains ("the scan could not")) << output;
            EXPECT_TRUE (output.contains ("Resource temporarily unavailable") || output.contains ("no thread could be started")) << output;
        }
        else
        {
            EXPECT_EQ (tool.getExitCode(), 0) << output;
        }

        // Nothing is recorded against the module for the host's failure.
        ScanCache cache (cacheFile, "any");
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_LE (cache.size(), 1u);
        cacheFile.deleteFile();
    }

    // The limits tried reach from where nothing can start to where everything can.
    EXPECT_EQ (statuses, (std::set<int> { 0, 2 }));
}
#endif
