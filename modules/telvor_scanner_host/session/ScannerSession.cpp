#include "ScannerSession.h"
#include "LoadProbeDiagnosis.h"
#include "ModuleClock.h"
#include "WindowWait.h"

#include "../boundary/LeftBehindLog.h"
#include "../files/ModuleFingerprint.h"
#include "../files/ModuleInfo.h"
#include "../files/ShadowBundle.h"
#include "../types/ModuleFormat.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor::detail
{

namespace
{
    constexpr int diagnosisLines = 12;

    constexpr auto abandonedText = "scan abandoned";
    constexpr int linkEndGraceMs = 2000;

    constexpr int maxErrorsKept = 8, maxErrorCharacters = 500;

    // How often a scan's thread looks at the clock while it waits: a wait much longer than
    // asked means the host was not running.
    constexpr int absenceLookMs = 250;

    // Which build of the scanner examined a module, for a user's report.
    juce::String describeBuild (const juce::File& executable)
    {
        return executable.getFullPathName() + " (" + juce::String (executable.getSize()) + " bytes, modified "
                 + executable.getLastModificationTime().toISO8601 (true) + ")";
    }

    juce::String quotedError (const juce::String& text)
    {
        return text.length() > maxErrorCharacters ? text.substring (0, maxErrorCharacters) + " [...]" : text;
    }
}

//==============================================================================
// One attempt at a module in one scanner: its result as it grows, its clock, its wait for the
// user, and the errors the scanner sent.
struct ScannerSession::Attempt
{
    Attempt (ScannerSession& s, const juce::String& f, const juce::String& a, Blame& b)
        : session (s), file (f), asked (a), blame (b),
          timeoutMs (s.options.rules.timeoutFor (f, s.options.timeoutMs)),
          windows (s.options, f, s.userWindows)
    {
        result.file = file;
        result.attempts = 1;
        result.scanner = session.scannerBuild;
    }

    ScanResult finish (ScanResult::Status status, const juce::String& reason)
    {
        result.status = status;
        result.reason = reason;
        result.seconds = clock.elapsedMs() / 1000.0;
        result.secondsWaitingForUser = clock.getPausedMs() / 1000.0;
        windows.end (clock);

        // An answer that did not end well is not believed in part: what came before a
        // violation, a time-out or a death is dropped with the rest.
        if (status != ScanResult::Status::ok)
            result.plugins.clear();

        if (status != ScanResult::Status::ok || ModuleFormat::ofModule (file) != ModuleFormat::clap)
            result.pluginExtras.clear();

        return result;
    }

    // Ends a scanner that cannot be trusted to answer: its log, if it left one, is the
    // diagnosis, and what it did may have come from a module it loaded before.
    ScanResult giveUp (ScanResult::Status status, const juce::String& reason)
    {
        session.scanner->getProcess().kill();
        session.scanner->getProcess().waitForExit (-1);
        session.diagnoseDeath (result);
        session.finishScanner (false);
        blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;
        return finish (status, reason);
    }

    std::optional<ScanResult> waitForAnswer();
    std::optional<ScanResult> scannerEnded();
    std::optional<ScanResult> answered (const ScannerReply& reply);
    ScanResult answerEnded();

    ScannerSession& session;
    const juce::String file, asked;
    Blame& blame;
    const int timeoutMs;
    ScanResult result;
    ModuleClock clock;
    WindowWait windows;
    juce::StringArray errors;
    bool loadedOthers = false;
};

std::optional<ScanResult> ScannerSession::Attempt::waitForAnswer()
{
    auto& scanner = *session.scanner;

    if (const auto broken = scanner.getViolation(); broken.isNotEmpty())
        return giveUp (ScanResult::Status::error, "the scanner broke the link's rules, and was killed: " + broken);

    // A look at the display ends in time for the time-out.
    clock.checkpoint (WindowWait::lookLongestMs);
    windows.look (scanner, clock, juce::Time::getMillisecondCounterHiRes()
                                    + juce::jmin ((double) WindowWait::lookLongestMs, timeoutMs > 0 ? juce::jmax (1.0, timeoutMs - clock.countedMs()) : 1.0e9));

    // Looked at before every message, so that a scanner that never stops talking is timed out
    // all the same.
    if (timeoutMs > 0 && clock.countedMs() >= timeoutMs)
        return giveUp (ScanResult::Status::timedOut, "no answer within " + juce::String (timeoutMs / 1000.0) + " s"
                         + (clock.getPausedMs() > 0 ? ", besides " + juce::String (juce::roundToInt (clock.getPausedMs() / 1000.0))
                                                        + " s it waited for its user to answer a window it opened" : juce::String()));

    // Woken often enough to tell the host's own absence from the module's time, and in time for
    // the next look for a window.
    const auto remaining = juce::jmin (absenceLookMs, windows.nextLookWithinMs (clock),
                                       timeoutMs > 0 ? juce::jmax (1, timeoutMs - (int) clock.countedMs()) : absenceLookMs);

    clock.checkpoint (remaining);
    const auto reply = scanner.waitForReply (remaining);

    if (reply.has_value())
        return answered (*reply);

    if (scanner.getViolation().isNotEmpty())
        return std::nullopt;

    return scannerEnded();
}

// No reply: a scanner that still runs is waited for again; one that ended, or lost its link,
// is over.
std::optional<ScanResult> ScannerSession::Attempt::scannerEnded()
{
    auto& process = session.scanner->getProcess();

    // A scanner that dies closes its link a moment before its process is seen to end.
    if (process.isRunning())
    {
        if (! session.scanner->isLinkLost())
            return std::nullopt;

        if (! process.waitForExit (linkEndGraceMs))
            return giveUp (ScanResult::Status::error, "the scanner's link ended while it ran on, and it was killed");
    }

    const auto how = process.describeEnd();
    const auto bound = process.getBoundReached();
    const bool wasKilled = session.killed;
    session.diagnoseDeath (result);
    session.finishScanner (false);

    // What an earlier module left in the process counts against the bound too.
    if (bound.isNotEmpty() && ! wasKilled)
    {
        blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;
        return finish (ScanResult::Status::error, "the scanner " + bound + ", and was killed");
    }

    // The crash may have come from a module loaded before, or from something this module left
    // to chance: it is tried once more either way.
    blame = Blame::maybeEarlierModule;
    return finish (wasKilled ? ScanResult::Status::error : ScanResult::Status::crashed,
                   wasKilled ? juce::String (abandonedText) : "the scanner died (" + how + ")");
}

std::optional<ScanResult> ScannerSession::Attempt::answered (const ScannerReply& reply)
{
    if (reply.type == ScannerMessages::pluginType)
    {
        result.plugins.add (reply.plugin);
        result.pluginExtras.add (reply.extras);
    }
    else if (reply.type == ScannerMessages::errorType)
    {
        // The reason is kept in the cache and the reports: a few errors, each of a readable
        // length, are all it needs.
        if (errors.size() < maxErrorsKept)
            errors.add (quotedError (reply.error.text));
    }
    else if (reply.type == ScannerMessages::doneType)
    {
        return answerEnded();
    }

    return std::nullopt;
}

ScanResult ScannerSession::Attempt::answerEnded()
{
    if (! result.plugins.isEmpty())
        return finish (ScanResult::Status::ok, errors.joinIntoString ("; "));

    // A module loaded before may have left the process unable to load this one (its libraries
    // stay loaded now): only a fresh scanner's "no" is final.
    blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;

    if (errors.size() != 1 || errors[0] != ScannerMessages::noPluginsText)
        return finish (ScanResult::Status::error, errors.joinIntoString ("; "));

    // A fresh scanner's "no": why, the scanner cannot tell, so the library is loaded once
    // more, alone.
    if (blame == Blame::file && ! session.killed)
    {
        const auto loadFailure = LoadProbeDiagnosis::explain (session.options, result, asked, timeoutMs, [this] (ScannerCoordinator* probe)
        {
            const std::lock_guard<std::mutex> l (session.scannerLock);
            session.runningProbe = probe;

            if (session.killed && probe != nullptr)
                probe->getProcess().kill();
        });

        if (loadFailure.isNotEmpty())
            return finish (ScanResult::Status::notLoaded, loadFailure);
    }

    return finish (ScanResult::Status::noPlugins, errors[0]);
}

//==============================================================================
ScannerSession::ScannerSession (const ScannerOptions& o)
    : options (o.withLogDirectoryBeside()), scannerBuild (describeBuild (options.executable)), supply (options)
{
}

ScannerSession::~ScannerSession()
{
    finishScanner (true);
}

juce::Result ScannerSession::ensureScanner()
{
    if (scanner != nullptr && scanner->getProcess().isRunning() && ! scanner->isLinkLost()
         && modulesInScanner < options.modulesPerScanner)
        return juce::Result::ok();

    finishScanner (true);
    auto fresh = supply.take();

    {
        // A cancel that came while the scanner was starting finds no scanner to kill.
        const std::lock_guard<std::mutex> l (scannerLock);
        scanner = std::move (fresh.scanner);
        scannerFolder = std::move (fresh.folder);

        if (killed && scanner != nullptr)
            scanner->getProcess().kill();
    }

    modulesInScanner = 0;
    return fresh.result;
}

void ScannerSession::finishScanner (bool orderly)
{
    ScannerSupply::Launched old;

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        old.scanner = std::move (scanner);
        old.folder = std::move (scannerFolder);
    }

    if (orderly && old.scanner != nullptr && old.scanner->getProcess().isRunning())
    {
        supply.retire (std::move (old));
        return;
    }

    old.scanner.reset();

    // A scanner that died keeps its folder only if it left a log behind.
    if (old.folder != nullptr && ! orderly && LeftBehindLog::find (old.folder->getFile()) != juce::File())
        old.folder->keep();
}

void ScannerSession::kill()
{
    const std::lock_guard<std::mutex> l (scannerLock);
    killed = true;

    if (scanner != nullptr)
        scanner->getProcess().kill();

    if (runningProbe != nullptr)
        runningProbe->getProcess().kill();
}

void ScannerSession::diagnoseDeath (ScanResult& result) const
{
    const auto log = scannerFolder != nullptr ? LeftBehindLog::find (scannerFolder->getFile()) : juce::File();
    result.leftBehindLog = log;
    result.diagnosis = log != juce::File() ? ScanResult::diagnosisFromLog (log, LeftBehindLog::readLastLines (log, diagnosisLines))
                                           : juce::String ("no log was left behind");
}

std::optional<ScanResult> ScannerSession::describedByItself (const juce::String& file, const juce::String& fingerprint) const
{
    // Only a VST3 bundle describes itself.
    if (options.loadAll || ModuleFormat::ofModule (file) == ModuleFormat::clap)
        return std::nullopt;

    ScanResult described;
    described.file = file;
    described.source = ScanResult::Source::moduleInfo;
    described.fingerprint = fingerprint;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    if (ModuleInfo::describe (file, described.plugins).failed())
        return std::nullopt;

    described.status = ScanResult::Status::ok;
    described.fileUnder (file);
    described.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    return described;
}

ScanResult ScannerSession::scan (const juce::String& file, ScanCancellation* cancellation)
{
    // Taken before the module is read, by the host or by a scanner, so that it describes the
    // module as it was read; walking a bundle is a good part of the host's work on a module,
    // so it is done once for both.
    const auto fingerprint = ModuleFingerprint::of (file);

    if (auto described = describedByItself (file, fingerprint))
        return *described;

    killed = false;
    std::optional<ScanCancellation::Registration> registration;

    if (cancellation != nullptr)
        registration.emplace (cancellation->whenCancelled ([this] { kill(); }));

    // A bundle with a description of itself is loaded through a stand-in without it: when all
    // are to be loaded, a scanner built on JUCE 8 would read the description instead; and one
    // that the host refused (a FIFO, a link to a device, a file nested without end) must not
    // be read by a scanner either, which would hang or crash on it and blame the plug-in.
    std::optional<ShadowBundle> shadow;
    auto asked = file;

   #if ! JUCE_WINDOWS
    if (juce::File (file).isDirectory() && ModuleInfo::isPresent (juce::File (file)))
    {
        shadow.emplace (juce::File (file), options.logDirectory);

        if (shadow->getResult().failed())
        {
            ScanResult failed;
            failed.file = file;
            failed.status = ScanResult::Status::notScanned;
            failed.reason = shadow->getResult().getErrorMessage();
            return failed;
        }

        asked = shadow->getFile().getFullPathName();
    }
   #endif

    auto blame = Blame::file;
    auto result = attempt (file, asked, fingerprint, blame);

    if (blame == Blame::maybeEarlierModule && ! killed)
    {
        finishScanner (true);
        auto retry = attempt (file, asked, ModuleFingerprint::of (file), blame);
        retry.attempts = 2;
        retry.seconds += result.seconds;
        result = retry;
    }

    // Whatever the scanner wrote (a stand-in's path, the same path spelled with "//" or ".."),
    // the descriptions are filed under the module that was asked about, as it was asked.
    result.fileUnder (file);
    return result;
}

ScanResult ScannerSession::attempt (const juce::String& file, const juce::String& asked, const juce::String& fingerprint, Blame& blame)
{
    blame = Blame::file;
    Attempt a (*this, file, asked, blame);
    a.result.fingerprint = fingerprint;

    if (killed)
        return a.finish (ScanResult::Status::error, abandonedText);

    if (const auto started = ensureScanner(); started.failed())
    {
        finishScanner (false);
        return a.finish (ScanResult::Status::notScanned, started.getErrorMessage());
    }

    // The module's time starts once its scanner is ready: a scanner that is slow to start (a
    // busy machine, a sanitized build) is the host's cost, not the module's.
    a.clock.restart();
    ++modulesInScanner;
    a.loadedOthers = modulesInScanner > 1;

    // A scanner that stopped reading its pipe holds the request no longer than its time.
    scanner->sendScanRequest (ModuleFormat::ofModule (file).getName(), asked, a.timeoutMs > 0 ? a.timeoutMs : -1);
    a.clock.checkpoint (0);

    // The replacement starts while the scanner works on its last module, so that the next
    // module does not wait for a process to start.
    if (modulesInScanner >= options.modulesPerScanner)
        supply.startAhead();

    for (;;)
        if (auto ended = a.waitForAnswer())
            return *ended;
}

} // namespace telvor::detail
