/*
 * Takes a scan from its parsed arguments to an exit status: run() first settles wrong usage, help,
 * version and a scanner that is not there, then prepares the job, scans, prints the summary to
 * standard output and picks the status. While the job runs, it reports back through this object,
 * whose messages go to standard error under outputLock. An interrupt only raises the cancellation
 * that the job was given, so the summary of what was scanned is still printed.
 */
#include "tools/ScanCommand.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include "tools/TerminalKeys.h"

#include <iostream>
#include <optional>

using namespace telvor;

namespace
{
   #if JUCE_WINDOWS
    // Stands in the middle of a sentence of printHelp(), which adds the full stop: the line breaks
    // are set by hand to fit there, and none may come at the end.
    constexpr auto defaultFoldersText = R"(%CommonProgramFiles%\VST3 and
%LOCALAPPDATA%\Programs\Common\VST3; for CLAP, the folders in %CLAP_PATH%, then
%CommonProgramFiles%\CLAP and %LOCALAPPDATA%\Programs\Common\CLAP)";
   #else
    constexpr auto defaultFoldersText = "~/.vst3, /usr/lib/vst3 and\n/usr/local/lib/vst3; for CLAP, the folders in $CLAP_PATH, then ~/.clap,\n/usr/lib/clap and /usr/local/lib/clap";
   #endif
}

// parse() fills settings while parsed is being set up, so settings has to be constructed first,
// and members are constructed in the order of their declaration. A failure is kept here and told
// by run().
ScanCommand::ScanCommand (const juce::StringArray& arguments)
    : parsed (ToolOptions::parse (arguments, settings))
{
}

void ScanCommand::printHelp() const
{
    // Raw strings print their line breaks as they stand, so new text is wrapped by hand. The exit
    // statuses listed here have to agree with what run() returns.
    std::cout <<
R"(Usage: telvor-scan [options] [file or folder ...]

Scans VST3 and CLAP plug-ins out of process: every module is loaded in a separate scanner
process, so a plug-in that crashes or hangs cannot take this tool down. Without paths it
scans the standard folders, )" << defaultFoldersText << R"(.

Options:
)" << ToolOptions::listed() << R"(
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
or, for a short option, joined (-j4).
)";
}

// Prints from the single plug-ins down to the totals. The quiet setting leaves out only the list
// of plug-ins: failures, groups and totals are printed regardless.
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

        if (! settings.quiet)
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

            // The count may reach past the end, which removeRange clips: of 5 lines, the 4 after
            // the first go. The full log is shown only in verbose mode.
            if (! settings.verbose)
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
        // The first module of a format creates its entry with both figures at zero; the names are
        // bound to the entry itself, so the sums below are kept in the map.
        auto& [modules, plugins] = formats[r.formatName()];
        ++modules;
        plugins += r.plugins.size();
    }

    // With a single format, its share would only repeat the totals below.
    if (formats.size() > 1)
    {
        juce::StringArray parts;

        for (const auto& [name, figures] : formats)
            parts.add (name + ": " + juce::String (figures.first) + " modules, " + juce::String (figures.second) + " plug-ins");

        std::cout << parts.joinIntoString ("; ") << "\n";
    }

    // A status that no module had is not in counts yet; looking it up adds it as zero, so each
    // figure is printed even when nothing fell under it.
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
    // The order here is the order printed. Modules that are ok have no row and so are not listed;
    // a new status needs a row of its own, or its modules would be missing from the groups.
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
    if (settings.verbose)
    {
        // There is no bar to clear first, since run() does not draw one in verbose mode.
        const std::lock_guard<std::mutex> l (outputLock);
        std::cerr << "scanning " << DisplayText::safePath (file) << std::endl;
    }
}

void ScanCommand::moduleFinished (const ScanResult& result, int done, int total)
{
    if (settings.quiet)
        return;

    // Guards the state of the progress line as well as the stream, since notice() may clear the
    // line from another thread.
    const std::lock_guard<std::mutex> l (outputLock);

    const auto name = DisplayText::safePath (juce::File (result.file).getFileName());
    const auto status = ScanResult::statusName (result.status);

    if (drawProgress)
    {
        constexpr int width = 30;
        // Whole-number division rounds down, so the bar is full only when all are done: 7 of 20
        // gives 210 / 20 = 10 marks and 20 dots. A total of zero draws a full bar instead of
        // dividing by it.
        const auto filled = total > 0 ? done * width / total : width;
        // The name comes last because show() cuts the line at maxWidth: a long name loses its end,
        // and the count stays visible.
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

// Printed even with the quiet setting. It takes outputLock, which is not recursive, so it must not
// be called by code that already holds it.
void ScanCommand::notice (const juce::String& message)
{
    // A message that comes while the bar is drawn takes its line; the next result redraws it.
    const std::lock_guard<std::mutex> l (outputLock);
    progress.clear();
    std::cerr << "telvor-scan: " << DisplayText::safePath (message) << std::endl;
}

// Runs on the interrupt watcher's thread while run() is busy on the main one, so it does no more
// than raise the cancellation; run() does the reporting once the job has returned.
void ScanCommand::requestStop()
{
    cancellation.cancel();
}

void ScanCommand::prepareJob()
{
    // A reference, so what is set here lands in settings.job, from which scan() builds the job:
    // this has to run before scan().
    auto& jobOptions = settings.job;
    jobOptions.scanners.timeoutMs = settings.timeoutSeconds * 1000;
    jobOptions.cacheFile = settings.useCache ? settings.cacheFile : juce::File();

    // Without the cache the logs go to a folder of their own: pruning it after this scan must not
    // take the logs that the cached failures point to.
    jobOptions.scanners.logDirectory = settings.useCache ? jobOptions.scanners.logDirectoryBeside (settings.cacheFile)
                                                         : ToolOptions::defaultCacheDirectory().getChildFile ("uncached-scanner-logs");

    // A plug-in waiting for its user is worth a line when it starts and when it stops waiting.
    jobOptions.scanners.onWaitingForUser = [this] (const juce::String& module, double secondsWaiting, bool windowOpen)
    {
        {
            const std::lock_guard<std::mutex> l (waitingLock);

            // Only a change is told: a window already noted as open, or a module with none noted,
            // returns here, so repeated calls with the same state print one line.
            if (windowOpen == (waitingForUser.count (module) != 0))
                return;

            if (windowOpen)
                waitingForUser.insert (module);
            else
                waitingForUser.erase (module);
        }

        // Called after the block above has released waitingLock, so that it is never held together
        // with outputLock.
        notice (windowOpen ? "waiting for the window that " + module + " opened (its time-out is paused)"
                           : module + " no longer has a window open, after " + juce::String (secondsWaiting, 1) + " s");
    };
}

ScanJob::Outcome ScanCommand::scan()
{
    ScanJob job (settings.job);

    // On a terminal, s skips the module that has taken longest so far.
    std::optional<TerminalKeys> keys;

    if (drawProgress)
        keys.emplace ([&job] (juce::juce_wchar key)
        {
            // With no module in hand the key does nothing.
            if (key == 's' || key == 'S')
                if (const auto inHand = job.getModulesInHand(); ! inHand.isEmpty())
                    job.skip (inHand[0]);
        });

    // Set before the job starts, because moduleFinished() reads it during the run. It stays false
    // when the keys cannot be read, so the bar does not offer a key that would do nothing.
    skipKeyShown = keys.has_value() && keys->isReading();
    auto outcome = job.run (settings.paths, &cancellation, this);
    // The key handler refers to job, so it goes while job still exists. The progress line is
    // finished without the lock, once the run has returned and nothing draws any more.
    keys.reset();
    progress.finish();
    return outcome;
}

int ScanCommand::run()
{
    if (parsed.failed())
    {
        std::cerr << "telvor-scan: " << parsed.getErrorMessage() << " (see --help)" << std::endl;
        return exitUsage;
    }

    if (settings.showHelp)
    {
        printHelp();
        return exitOk;
    }

    if (settings.showVersion)
    {
        std::cout << "telvor-scan " << TELVOR_VERSION << std::endl;
        return exitOk;
    }

    if (! settings.job.scanners.executable.existsAsFile())
    {
        std::cerr << "telvor-scan: scanner not found: " << settings.job.scanners.executable.getFullPathName() << std::endl;
        return exitUsage;
    }

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Verbose mode prints a line for each module, which would break into a bar. With quiet this
    // can still be true, but moduleFinished() returns before it draws.
    drawProgress = progress.isOnTerminal() && ! settings.verbose;
    prepareJob();
    const auto outcome = scan();
    // Printed before the outcome is judged, so that a scan that was interrupted or could not go on
    // still shows what it found.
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

    // The checks run from the gravest down and the first that applies decides: a crashed module
    // together with a problem gives exitNotDone, and exitFailures is returned only when nothing
    // above applied.
    if (! outcome.problems.isEmpty())
        return exitNotDone;

    return outcome.allSucceeded() ? exitOk : exitFailures;
}
