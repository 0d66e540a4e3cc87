#include "tools/ScanCommand.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include "tools/TerminalKeys.h"

#include <iostream>
#include <limits>
#include <optional>

using namespace telvor;

namespace
{
    // Where the cache and the left-behind logs live unless --cache says otherwise: the user's
    // own, machine-local cache folder.
    juce::File defaultCacheDirectory()
    {
       #if JUCE_WINDOWS
        // The same folder that the per-user VST3 folder is found under.
        const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", juce::File::getSpecialLocation (juce::File::windowsLocalAppData).getFullPathName());
        return juce::File (local).getChildFile ("TELVOR").getChildFile ("telvor-scan");
       #else
        if (const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {}); juce::File::isAbsolutePath (xdg))
            return juce::File (xdg).getChildFile ("telvor-scan");

        return juce::File ("~/.cache/telvor-scan");
       #endif
    }

    // The largest values an option takes: a time-out is kept in milliseconds in an int, and
    // more scanners at once than this would only wait for each other.
    constexpr int maxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;
    constexpr int maxScanners = 1024;
    constexpr int maxCount = std::numeric_limits<int>::max();
    constexpr int maxMegabytes = std::numeric_limits<int>::max();

   #if JUCE_WINDOWS
    constexpr auto defaultFoldersText = R"(%CommonProgramFiles%\VST3 and
%LOCALAPPDATA%\Programs\Common\VST3; for CLAP, the folders in %CLAP_PATH%, then
%CommonProgramFiles%\CLAP and %LOCALAPPDATA%\Programs\Common\CLAP)";
    constexpr auto defaultCacheText = R"(%LOCALAPPDATA%\TELVOR\telvor-scan\cache.json)";
   #else
    constexpr auto defaultFoldersText = "~/.vst3, /usr/lib/vst3 and\n/usr/local/lib/vst3; for CLAP, the folders in $CLAP_PATH, then ~/.clap,\n/usr/lib/clap and /usr/local/lib/clap";
    constexpr auto defaultCacheText = "$XDG_CACHE_HOME/telvor-scan/cache.json or ~/.cache/telvor-scan/cache.json";
   #endif
}

ScanCommand::ScanCommand (const juce::StringArray& arguments)
{
    cacheFile = defaultCacheDirectory().getChildFile ("cache.json");

    parse (arguments);
}

bool ScanCommand::parse (const juce::StringArray& arguments)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        // An option's value may follow it as the next argument (-j 4, --jobs 4), be joined to
        // a long option with '=' (--jobs=4), or to a short one directly (-j4).
        auto arg = arguments[i];
        std::optional<juce::String> attached;

        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            attached = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
        }
        else if (arg.length() > 2 && arg[0] == '-' && arg[1] != '-' && juce::String ("jt").containsChar (arg[1]))
        {
            attached = arg.substring (2);
            arg = arg.substring (0, 2);
        }

        const auto value = [&] (juce::String& out)
        {
            if (attached.has_value())
            {
                out = *attached;
                attached.reset();
                return true;
            }

            if (i + 1 >= arguments.size())
            {
                parseError = arg + " needs a value";
                return false;
            }

            out = arguments[++i];
            return true;
        };

        // Read digit by digit against the bound: the framework's reading wraps past 32 bits,
        // and a time-out that wrapped would be another, or none at all.
        const auto number = [&] (int& out, int minimum, int maximum)
        {
            juce::String text;

            if (! value (text))
                return false;

            juce::int64 read = 0;
            bool readable = text.isNotEmpty() && text.containsOnly ("0123456789");

            for (auto p = text.getCharPointer(); readable && ! p.isEmpty();)
            {
                read = read * 10 + (p.getAndAdvance() - '0');
                readable = read <= maximum;
            }

            if (! readable || read < minimum)
            {
                parseError = arg + " needs a whole number from " + juce::String (minimum) + " to " + juce::String (maximum);
                return false;
            }

            out = (int) read;
            return true;
        };

        const auto nonEmpty = [&] (const juce::String& text)
        {
            if (text.isNotEmpty())
                return true;

            parseError = arg + " needs a pattern";
            return false;
        };

        // A size in MB, 0 for no bound.
        const auto megabytes = [&] (juce::int64& out)
        {
            int count = 0;

            if (! number (count, 0, maxMegabytes))
                return false;

            out = (juce::int64) count * 1024 * 1024;
            return true;
        };

        juce::String text;

        if (arg == "-h" || arg == "--help")                    showHelp = true;
        else if (arg == "--version")                           showVersion = true;
        else if (arg == "-q" || arg == "--quiet")              quiet = true;
        else if (arg == "-v" || arg == "--verbose")            verbose = true;
        else if (arg == "--retry-failed")                      jobOptions.retryFailed = true;
        else if (arg == "--rescan-all")                        jobOptions.rescanAll = true;
        else if (arg == "--load-all")                          jobOptions.scanners.loadAll = true;
        else if (arg == "--no-window-wait")                    jobOptions.scanners.waitForUserWindows = false;
        else if (arg == "--no-cache")                          useCache = false;
        else if (arg == "-j" || arg == "--jobs")               { if (! number (jobOptions.numScanners, 1, maxScanners)) return false; }
        else if (arg == "-t" || arg == "--timeout")            { if (! number (timeoutSeconds, 0, maxTimeoutSeconds)) return false; }
        else if (arg == "--modules-per-scanner")               { if (! number (jobOptions.scanners.modulesPerScanner, 1, maxCount)) return false; }
        else if (arg == "--max-memory")                        { if (! megabytes (jobOptions.scanners.limits.memoryBytes)) return false; }
        else if (arg == "--max-processes")                     { if (! number (jobOptions.scanners.limits.processes, 0, maxCount)) return false; }
        else if (arg == "--max-open-files")                    { if (! number (jobOptions.scanners.limits.openFiles, 0, maxCount)) return false; }
        else if (arg == "--max-file-size")                     { if (! megabytes (jobOptions.scanners.limits.fileSizeBytes)) return false; }
        else if (arg == "--scanner")                           { if (! value (text)) return false; jobOptions.scanners.executable = juce::File::getCurrentWorkingDirectory().getChildFile (text); }
        else if (arg == "--cache")                             { if (! value (text)) return false; cacheFile = juce::File::getCurrentWorkingDirectory().getChildFile (text); }
        else if (arg == "--xml")                               { if (! value (text)) return false; jobOptions.xmlReport = juce::File::getCurrentWorkingDirectory().getChildFile (text); }
        else if (arg == "--json")                              { if (! value (text)) return false; jobOptions.jsonReport = juce::File::getCurrentWorkingDirectory().getChildFile (text); }
        else if (arg == "--rescan")                            { if (! value (text)) return false; jobOptions.rescan.add (juce::File::getCurrentWorkingDirectory().getChildFile (text).getFullPathName()); }
        else if (arg == "--skip")                              { if (! value (text) || ! nonEmpty (text)) return false; jobOptions.scanners.rules.skip (text); }
        else if (arg == "--formats")
        {
            if (! value (text))
                return false;

            juce::StringArray names;
            names.addTokens (text, ",", {});
            names.trim();
            names.removeEmptyStrings();
            jobOptions.formats.clear();

            for (const auto& name : names)
            {
                if (! name.equalsIgnoreCase (Vst3Bundle::formatName) && ! name.equalsIgnoreCase (ClapModule::formatName))
                {
                    parseError = arg + ": unknown format " + name + " (VST3 or CLAP)";
                    return false;
                }

                jobOptions.formats.addIfNotAlreadyThere (name.toUpperCase());
            }

            if (jobOptions.formats.isEmpty())
            {
                parseError = arg + " needs a format (VST3 or CLAP)";
                return false;
            }
        }
        else if (arg == "--module-timeout")
        {
            if (! value (text))
                return false;

            if (const auto added = jobOptions.scanners.rules.addTimeout (text); added.failed())
            {
                parseError = arg + ": " + added.getErrorMessage();
                return false;
            }
        }
        else if (arg.startsWith ("-") && arg != "-")           { parseError = "unknown option " + arg; return false; }
        else                                                   paths.add (juce::File::getCurrentWorkingDirectory().getChildFile (arg).getFullPathName());

        if (attached.has_value())
        {
            parseError = arg + " takes no value";
            return false;
        }
    }

    return true;
}

void ScanCommand::printHelp() const
{
    // Every default from the options themselves, so that the help cannot drift from them.
    const ScannerOptions scanners;
    const auto& defaults = scanners.limits;
    const auto megabytesText = [] (juce::int64 bytes) { return juce::String (bytes / (1024 * 1024)); };

    std::cout <<
R"(Usage: telvor-scan [options] [file or folder ...]

Scans VST3 and CLAP plug-ins out of process: every module is loaded in a separate scanner
process, so a plug-in that crashes or hangs cannot take this tool down. Without paths it
scans the standard folders, )" << defaultFoldersText << R"(.

Options:
  -j, --jobs N               scanner processes that run at once (default: one per core)
      --formats LIST         the formats to scan, separated by commas: VST3, CLAP (default:
                             both)
  -t, --timeout SECONDS      time a module may take before its scanner is killed and the
                             module recorded as timed out (default: )" << scanners.timeoutMs / 1000 << R"(; 0 waits for ever)
      --modules-per-scanner N
                             replace a scanner after it has loaded N modules (default: )" << scanners.modulesPerScanner << R"()
      --max-memory MB        the memory that a scanner, with all it starts, may take before
                             it is killed (default: )" << megabytesText (defaults.memoryBytes) << R"(; 0 is no bound, for each
                             of these four)
      --max-processes N      the processes and threads that a scanner may run at once
                             (default: )" << defaults.processes << R"()
      --max-open-files N     Linux: the files that one of a scanner's processes may hold
                             open (default: )" << defaults.openFiles << R"()
      --max-file-size MB     Linux: the size of a file that a scanner may write
                             (default: )" << megabytesText (defaults.fileSizeBytes) << R"()
      --cache FILE           the cache of earlier results (default:
                             )" << defaultCacheText << R"()
      --no-cache             neither read nor write the cache
      --retry-failed         scan again the modules that failed before, even if unchanged
      --rescan PATH          scan this module, or the modules in this folder, again, even if
                             unchanged; without other paths only these are scanned (repeat
                             it for more)
      --module-timeout PATTERN=SECONDS
                             a time-out of their own for the modules that match (0 waits for
                             ever), beside --timeout; repeat it for more
      --skip PATTERN         never scan the modules that match: they are reported as
                             skipped, not failed; repeat it for more
      --no-window-wait       keep to the time-out when a plug-in opens a window while it is
                             scanned (by default its time-out is paused while the window is
                             open, up to )" << scanners.userWindowBoundMs / 1000 << R"( s in all)
      --rescan-all           scan every module, whatever the cache holds
      --load-all             load every module in a scanner, even one whose bundle describes
                             itself in a moduleinfo.json (read without loading otherwise)
      --xml FILE             write the plug-in list as JUCE KnownPluginList XML, failed
                             modules on its blacklist
      --json FILE            write a JSON report: every module's status, time, reason and
                             diagnosis
      --scanner FILE         the scanner executable (default: telvor-plugin-scanner beside
                             this tool)
  -q, --quiet                print only failures and the summary
  -v, --verbose              also print each module as it is scanned, and full diagnoses
  -h, --help                 show this text
      --version              show the tool's version

A module is scanned again when its library or anything in its bundle changed (size,
modification or change time, or which file it is), when the scanner changed, or (with
--retry-failed) when it failed before. A scanner that dies is replaced and
its module tried once more in a fresh scanner; if it dies again the module is recorded as
crashed, with the scanner's left-behind log as the diagnosis. The logs go to the folder
scanner-logs beside the cache (with --no-cache, to uncached-scanner-logs in the default
cache's folder). Left-behind logs are kept for
the failures that the latest scan reports and removed after that. Every result is added to
the cache as it comes, so an interrupted scan keeps what it found.

Progress goes to standard error: a bar when it is a terminal (a console on Windows), plain
lines otherwise.

Exit status:
  0    every module scanned and held at least one plug-in (skipped ones aside)
  1    at least one module failed (no plug-ins, not loaded, error, timed out or crashed)
  2    wrong usage, or a failure of this machine's and not of a module's: the scanner
       could not be found or started, its pipe or log folder could not be made; the
       modules it could not scan are not recorded as failed
  3    a file or folder given does not exist or is not a module of the formats scanned,
       or a report or the cache could not be written; everything else was still done,
       and the results went wherever else they were asked to go
  130  interrupted (Ctrl-C, or Ctrl-Break on Windows); what was scanned so far is in the
       cache

A PATTERN without a path separator matches a module's file name (its bundle's, for a
bundle), one with a separator its whole path; * matches any run of characters and ? any one
(case does not matter on Windows): --module-timeout 'Big*=300', --skip '*/Broken/*'.

On a terminal, press s to skip the module that has taken longest so far: it is reported as
skipped, and the next scan takes it again.

Options that take a value accept it as the next argument (-j 4, --jobs 4), after '=' (--jobs=4),
or, for -j and -t, joined (-j4).
)";
}

void ScanCommand::printSummary (const ScanJob::Outcome& outcome, double seconds) const
{
    const auto& results = outcome.results;
    std::map<ScanResult::Status, int> counts;
    int numPlugins = 0;

    int fromModuleInfo = 0;

    for (const auto& r : results)
    {
        ++counts[r.status];
        numPlugins += r.plugins.size();
        fromModuleInfo += r.source == ScanResult::Source::moduleInfo ? 1 : 0;

        if (! quiet)
            for (const auto& p : r.plugins)
                std::cout << DisplayText::safe (p.name) << " | " << DisplayText::safe (p.manufacturerName) << " | "
                          << DisplayText::safe (p.version) << " | " << DisplayText::safe (p.category) << " | "
                          << (p.isInstrument ? "instrument" : "effect") << " | " << DisplayText::safePath (p.fileOrIdentifier) << "\n";
    }

    for (const auto& r : results)
    {
        if (r.succeeded() || r.status == ScanResult::Status::skipped)
            continue;

        std::cout << "FAILED (" << ScanResult::statusName (r.status) << "): " << DisplayText::safePath (r.file) << ": "
                  << DisplayText::safe (r.reason, DisplayText::reasonCharacters) << "\n";

        if (r.diagnosis.isNotEmpty())
        {
            auto lines = juce::StringArray::fromLines (r.diagnosis);

            if (! verbose)
                lines.removeRange (1, lines.size());

            for (const auto& line : lines)
                std::cout << "    " << DisplayText::safe (line) << "\n";
        }
    }

    printGroups (results);

    // Each format's share, when the scan held more than one.
    std::map<juce::String, std::pair<int, int>> formats;

    for (const auto& r : results)
    {
        auto& [modules, plugins] = formats[r.formatName()];
        ++modules;
        plugins += r.plugins.size();
    }

    if (formats.size() > 1)
    {
        juce::StringArray parts;

        for (const auto& [name, figures] : formats)
            parts.add (name + ": " + juce::String (figures.first) + " modules, " + juce::String (figures.second) + " plug-ins");

        std::cout << parts.joinIntoString ("; ") << "\n";
    }

    std::cout << results.size() << " modules, " << numPlugins << " plug-ins: " << counts[ScanResult::Status::ok] << " ok, "
              << counts[ScanResult::Status::noPlugins] << " without plug-ins, " << counts[ScanResult::Status::error] << " errors, "
              << counts[ScanResult::Status::timedOut] << " timed out, " << counts[ScanResult::Status::crashed] << " crashed, "
              << counts[ScanResult::Status::notLoaded] << " not loaded, " << counts[ScanResult::Status::skipped] << " skipped; "
              << outcome.fromCache << " from the cache; " << fromModuleInfo << " from moduleinfo.json; " << juce::String (seconds, 2) << " s" << std::endl;
}

void ScanCommand::printGroups (const std::vector<ScanResult>& results) const
{
    // What went wrong, grouped by what a user does about it; a library that could not be
    // loaded names what the loader said, since that is what the user has to install.
    struct Group { ScanResult::Status status; const char* heading; bool withReason; };
    const Group groups[] =
    {
        { ScanResult::Status::crashed,   "Crashed",                         false },
        { ScanResult::Status::timedOut,  "Timed out",                       false },
        { ScanResult::Status::notLoaded, "Could not load a library",        true },
        { ScanResult::Status::error,     "Threw or answered an error",      true },
        { ScanResult::Status::noPlugins, "Held no plug-ins",                false },
        { ScanResult::Status::skipped,   "Skipped",                         true },
    };

    for (const auto& group : groups)
    {
        juce::StringArray lines;

        for (const auto& r : results)
            if (r.status == group.status)
                lines.add ("    " + DisplayText::safePath (r.file)
                           + (group.withReason ? ": " + DisplayText::safe (r.reason, DisplayText::reasonCharacters) : juce::String()));

        if (! lines.isEmpty())
            std::cout << group.heading << " (" << lines.size() << "):\n" << lines.joinIntoString ("\n") << "\n";
    }
}

void ScanCommand::moduleStarted (const juce::String& file)
{
    // The pool's threads start modules at once: each line is written whole.
    if (verbose)
    {
        const std::lock_guard<std::mutex> l (outputLock);
        std::cerr << "scanning " << DisplayText::safePath (file) << std::endl;
    }
}

void ScanCommand::moduleFinished (const ScanResult& result, int done, int total)
{
    if (quiet)
        return;

    const std::lock_guard<std::mutex> l (outputLock);

    const auto name = DisplayText::safePath (juce::File (result.file).getFileName());
    const auto status = ScanResult::statusName (result.status);

    if (drawProgress)
    {
        constexpr int width = 30;
        const auto filled = total > 0 ? done * width / total : width;
        progress.show ("[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString (".", width - filled) + "] "
                       + juce::String (done) + "/" + juce::String (total) + (skipKeyShown ? " [s: skip]" : "") + " (" + status + ") " + name);
    }
    else
    {
        std::cerr << "[" << done << "/" << total << "] " << status << ": " << DisplayText::safePath (result.file)
                  << " (" << juce::String (result.seconds, 2) << " s)" << std::endl;
    }
}

void ScanCommand::problem (const juce::String& message)
{
    notice (message);
}

void ScanCommand::notice (const juce::String& message)
{
    // A message that comes while the bar is drawn takes its line; the next result redraws it.
    const std::lock_guard<std::mutex> l (outputLock);
    progress.clear();
    std::cerr << "telvor-scan: " << DisplayText::safePath (message) << std::endl;
}

void ScanCommand::requestStop()
{
    cancellation.cancel();
}

int ScanCommand::run()
{
    if (parseError.isNotEmpty())
    {
        std::cerr << "telvor-scan: " << parseError << " (see --help)" << std::endl;
        return exitUsage;
    }

    if (showHelp)
    {
        printHelp();
        return exitOk;
    }

    if (showVersion)
    {
        std::cout << "telvor-scan " << TELVOR_VERSION << std::endl;
        return exitOk;
    }

    if (! jobOptions.scanners.executable.existsAsFile())
    {
        std::cerr << "telvor-scan: scanner not found: " << jobOptions.scanners.executable.getFullPathName() << std::endl;
        return exitUsage;
    }

    const auto start = juce::Time::getMillisecondCounterHiRes();
    drawProgress = progress.isOnTerminal() && ! verbose;

    jobOptions.scanners.timeoutMs = timeoutSeconds * 1000;
    jobOptions.cacheFile = useCache ? cacheFile : juce::File();
    // Without the cache the logs go to a folder of their own: pruning it after this scan must not
    // take the logs that the cached failures point to.
    jobOptions.scanners.logDirectory = useCache ? cacheFile.getSiblingFile ("scanner-logs")
                                       : defaultCacheDirectory().getChildFile ("uncached-scanner-logs");

    // A plug-in waiting for its user is worth a line when it starts and when it stops waiting.
    jobOptions.scanners.onWaitingForUser = [this] (const juce::String& module, double secondsWaiting, bool windowOpen)
    {
        {
            const std::lock_guard<std::mutex> l (waitingLock);

            if (windowOpen == (waitingForUser.count (module) != 0))
                return;

            if (windowOpen)
                waitingForUser.insert (module);
            else
                waitingForUser.erase (module);
        }

        notice (windowOpen ? "waiting for the window that " + module + " opened (its time-out is paused)"
                           : module + " no longer has a window open, after " + juce::String (secondsWaiting, 1) + " s");
    };

    ScanJob job (jobOptions);

    // On a terminal, s skips the module that has taken longest so far.
    std::optional<TerminalKeys> keys;

    if (drawProgress)
        keys.emplace ([&job] (juce::juce_wchar key)
        {
            if (key == 's' || key == 'S')
                if (const auto inHand = job.getModulesInHand(); ! inHand.isEmpty())
                    job.skip (inHand[0]);
        });

    skipKeyShown = keys.has_value() && keys->isReading();
    const auto outcome = job.run (paths, &cancellation, this);
    keys.reset();

    progress.finish();

    printSummary (outcome, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0);

    // Nothing was recorded against a module for it: the modules were not the problem.
    if (outcome.hostFailure.failed())
    {
        std::cerr << "telvor-scan: the scan could not go on: " << DisplayText::safePath (outcome.hostFailure.getErrorMessage()) << std::endl;
        return exitUsage;
    }

    if (outcome.cancelled)
    {
        std::cout << "Interrupted: " << outcome.notScanned << " modules were not scanned." << std::endl;
        return exitInterrupted;
    }

    if (! outcome.problems.isEmpty())
        return exitNotDone;

    return outcome.allSucceeded() ? exitOk : exitFailures;
}
