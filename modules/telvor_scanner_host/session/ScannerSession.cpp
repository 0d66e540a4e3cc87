#include "ScannerSession.h"
#include "ModuleClock.h"

#include "../boundary/LeftBehindLog.h"
#include "../files/ModuleFingerprint.h"
#include "../files/ModuleFinder.h"
#include "../files/ModuleInfo.h"
#include "../boundary/SafeFiles.h"
#include "../files/ScannerFolder.h"
#include "../files/ShadowBundle.h"
#include "../process/UserWindows.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <optional>


namespace telvor::detail
{

namespace
{
    constexpr int diagnosisLines = 12;

    constexpr auto abandonedText = "scan abandoned";
    constexpr int linkEndGraceMs = 2000;
    constexpr int quitGraceMs = 5000;

    constexpr int maxErrorsKept = 8, maxErrorCharacters = 500;

    // Most modules answer within a second: only a scan that takes longer is looked at for a
    // window, a few times a second.
    constexpr int windowLookAfterMs = 1000, windowLookIntervalMs = 250, waitingToldEveryMs = 1000;

    // A display answers a look in a few milliseconds; one that takes longer is not answering.
    constexpr int windowLookLongestMs = 500;

    // How often a scan's thread looks at the clock while it waits: a wait much longer than
    // asked means the host was not running.
    constexpr int absenceLookMs = 250;

    // Loading a library alone takes no longer than scanning it; one that never loads is
    // given up on.
    constexpr int probeLongestMs = 60000;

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

    // Quits a scanner in order, or kills it when it does not go, and removes its folder.
    void quitAndRemove (std::unique_ptr<ScannerCoordinator> scanner, std::unique_ptr<ScannerFolder> folder)
    {
        if (scanner != nullptr && scanner->getProcess().isRunning())
        {
            scanner->sendQuit();

            if (! scanner->getProcess().waitForExit (quitGraceMs))
                scanner->getProcess().kill();
        }

        scanner.reset();
        folder.reset();
    }
}

namespace
{
    ScannerOptions withLogDirectory (ScannerOptions o)
    {
        if (o.logDirectory == juce::File())
            o.logDirectory = ScannerOptions::defaultLogDirectory();

        return o;
    }
}

ScannerSession::ScannerSession (const ScannerOptions& o)
    : options (withLogDirectory (o)), scannerBuild (describeBuild (options.executable))
{
}

ScannerSession::~ScannerSession()
{
    finishScanner (true);

    if (spare.valid())
        retire (spare.get());

    if (retiring.valid())
        retiring.wait();
}

ScannerSession::Launched ScannerSession::launchScanner() const
{
    // Each scanner logs into a folder of its own, so a log left behind names its scanner. It
    // is also the scanner's temporary folder, which a plug-in may need.
    Launched launched;
    launched.folder = std::make_unique<ScannerFolder> (options.logDirectory);

    if (launched.folder->getResult().failed())
    {
        launched.result = launched.folder->getResult();
        return launched;
    }

    ScannerCoordinator::Options launchOptions;
    launchOptions.executable = options.executable;
    launchOptions.logDirectory = launched.folder->getFile();
    launchOptions.limits = options.limits;

    launched.scanner = std::make_unique<ScannerCoordinator>();
    launched.result = launched.scanner->launch (launchOptions);
    return launched;
}

juce::Result ScannerSession::ensureScanner()
{
    if (scanner != nullptr && scanner->getProcess().isRunning() && ! scanner->isLinkLost()
         && modulesInScanner < options.modulesPerScanner)
        return juce::Result::ok();

    finishScanner (true);

    auto fresh = spare.valid() ? spare.get() : launchOnSessionThread().get();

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

std::future<ScannerSession::Launched> ScannerSession::launchOnSessionThread()
{
    // A scanner is killed when the thread that started it ends, so that it can never outlive
    // its coordinator. Started on the session's own thread, which lives as long as the
    // session, a scanner is safe from the ending of whatever thread asked for it.
    auto promise = std::make_shared<std::promise<Launched>>();
    auto launched = promise->get_future();

    if (const auto posted = launcher.post ([this, promise] { promise->set_value (launchScanner()); }); posted.failed())
    {
        Launched failed;
        failed.result = juce::Result::fail ("could not start a scanner: " + posted.getErrorMessage());
        promise->set_value (std::move (failed));
    }

    return launched;
}

void ScannerSession::startSpare()
{
    // The replacement starts while the scanner works on its last module, so that the next
    // module does not wait for a process to start.
    if (! spare.valid())
        spare = launchOnSessionThread();
}

void ScannerSession::retire (Launched old)
{
    // An orderly scanner removes its own log, and quitting takes a few milliseconds that no
    // scan needs to wait for; only one scanner retires at a time.
    if (retiring.valid())
        retiring.wait();

    auto scannerToQuit = std::make_shared<std::unique_ptr<ScannerCoordinator>> (std::move (old.scanner));
    auto folderToRemove = std::make_shared<std::unique_ptr<ScannerFolder>> (std::move (old.folder));

    try
    {
        retiring = std::async (std::launch::async, [scannerToQuit, folderToRemove]
        {
            quitAndRemove (std::move (*scannerToQuit), std::move (*folderToRemove));
        });
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the scan waits for the quit instead.
        quitAndRemove (std::move (*scannerToQuit), std::move (*folderToRemove));
    }
}

void ScannerSession::finishScanner (bool orderly)
{
    Launched old;

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        old.scanner = std::move (scanner);
        old.folder = std::move (scannerFolder);
    }

    if (orderly && old.scanner != nullptr && old.scanner->getProcess().isRunning())
    {
        retire (std::move (old));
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

ScanResult ScannerSession::scan (const juce::String& file, ScanCancellation* cancellation)
{
    // Taken before the module is read, by the host or by a scanner, so that it describes the
    // module as it was read; walking a bundle is a good part of the host's work on a module,
    // so it is done once for both.
    const auto fingerprint = ModuleFingerprint::of (file);

    // Only a VST3 bundle describes itself.
    if (! options.loadAll && ModuleFinder::formatOf (file) != ClapModule::formatName)
    {
        ScanResult described;
        described.file = file;
        described.source = ScanResult::Source::moduleInfo;
        described.fingerprint = fingerprint;
        const auto start = juce::Time::getMillisecondCounterHiRes();

        if (ModuleInfo::describe (file, described.plugins).wasOk())
        {
            described.status = ScanResult::Status::ok;
            described.fileUnder (file);
            described.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            return described;
        }
    }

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

void ScannerSession::lookForWindows (UserWait& wait, ModuleClock& clock, const juce::String& file, double deadlineMs)
{
    const auto elapsedMs = clock.elapsedMs();

    if (! options.waitForUserWindows || wait.noDisplay || elapsedMs < windowLookAfterMs || scanner == nullptr)
        return;

    if (! wait.watching)
    {
        wait.watching = true;
        wait.lastLookMs = elapsedMs - windowLookIntervalMs;
    }

    if (elapsedMs - wait.lastLookMs < windowLookIntervalMs)
        return;

    // One connection to the display serves every scan of the session.
    if (userWindows == nullptr)
        userWindows = std::make_unique<UserWindows>();

    // A display that cannot say, or did not say in time, counts as none for the rest of this
    // attempt: the time-out runs, and a plug-in that grabbed the display ends with its scanner.
    const auto shown = userWindows->anyShownBy (scanner->getProcess().getProcessIds(), deadlineMs);

    if (! shown.has_value())
    {
        wait.noDisplay = true;

        if (wait.windowOpen && options.onWaitingForUser)
            options.onWaitingForUser (file, clock.getPausedMs() / 1000.0, false);

        wait.windowOpen = false;
        return;
    }

    // The time since the last look counts as waited when a window is open now: a window
    // that was open at both looks was most likely open between them.
    const auto open = *shown;
    const auto sinceLastLook = elapsedMs - wait.lastLookMs;
    wait.lastLookMs = elapsedMs;

    if (open && wait.windowOpen)
        clock.addPausedMs (juce::jlimit (0.0, juce::jmax (0.0, options.userWindowBoundMs - clock.getPausedMs()), sinceLastLook));

    if (options.onWaitingForUser && (open != wait.windowOpen || (open && elapsedMs - wait.lastToldMs >= waitingToldEveryMs)))
    {
        options.onWaitingForUser (file, clock.getPausedMs() / 1000.0, open);
        wait.lastToldMs = elapsedMs;
    }

    wait.windowOpen = open;
}

juce::String ScannerSession::explainNoPlugins (ScanResult& result, const juce::String& asked, int timeoutMs)
{
    ScannerFolder folder (options.logDirectory);

    if (folder.getResult().failed())
        return {};

    ScannerCoordinator::Options probeOptions;
    probeOptions.executable = options.executable;
    probeOptions.logDirectory = folder.getFile();
    probeOptions.limits = options.limits;

    ScannerCoordinator probe;

    if (probe.launchLibraryProbe (probeOptions, asked).failed())
        return {};

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        runningProbe = &probe;

        if (killed)
            probe.getProcess().kill();
    }

    const auto longest = timeoutMs > 0 ? juce::jmin (timeoutMs, probeLongestMs) : probeLongestMs;
    const auto ended = probe.getProcess().waitForExit (longest);

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        runningProbe = nullptr;
    }

    if (! ended)
    {
        probe.getProcess().kill();
        probe.getProcess().waitForExit (-1);
        result.diagnosis = "loading its library alone did not end within " + juce::String (longest / 1000) + " s";
        return {};
    }

    const auto report = LibraryProbe::read (probe.getProcess().getOutputLines());

    if (! report.has_value())
    {
        result.diagnosis = "loading its library alone ended without a word (" + probe.getProcess().describeEnd() + ")";
        return {};
    }

    const auto format = ModuleFinder::formatOf (result.file);
    const juce::String entrySymbol = format == ClapModule::formatName ? ClapModule::entrySymbol : Vst3Bundle::entrySymbol;

    switch (report->finding)
    {
        case LibraryProbe::Finding::notLoaded:
            return "its library could not be loaded: " + quotedError (report->detail);

        case LibraryProbe::Finding::noLibrary:
            return "it has no library for this system where the VST3 format looks for one: " + quotedError (report->detail);

        case LibraryProbe::Finding::noEntryPoint:
            result.diagnosis = "its library loads, but has no " + format + " entry point (" + entrySymbol + ")";
            return {};

        case LibraryProbe::Finding::loaded:
            result.diagnosis = "its library loads and has a " + format + " entry point, but its plug-in factory gave no plug-in";
            return {};
    }

    return {};
}

ScanResult ScannerSession::attempt (const juce::String& file, const juce::String& asked, const juce::String& fingerprint, Blame& blame)
{
    blame = Blame::file;
    ScanResult result;
    result.file = file;
    result.fingerprint = fingerprint;
    result.attempts = 1;
    result.scanner = scannerBuild;
    const auto timeoutMs = options.rules.timeoutFor (file, options.timeoutMs);
    ModuleClock clock;
    UserWait wait;

    const auto finish = [&] (ScanResult::Status status, const juce::String& reason)
    {
        result.status = status;
        result.reason = reason;
        result.seconds = clock.elapsedMs() / 1000.0;
        result.secondsWaitingForUser = clock.getPausedMs() / 1000.0;

        if (wait.windowOpen && options.onWaitingForUser)
            options.onWaitingForUser (file, clock.getPausedMs() / 1000.0, false);

        // An answer that did not end well is not believed in part: what came before a
        // violation, a time-out or a death is dropped with the rest.
        if (status != ScanResult::Status::ok)
            result.plugins.clear();

        if (status != ScanResult::Status::ok || ModuleFinder::formatOf (file) != ClapModule::formatName)
            result.pluginExtras.clear();

        return result;
    };

    if (killed)
        return finish (ScanResult::Status::error, abandonedText);

    if (const auto started = ensureScanner(); started.failed())
    {
        finishScanner (false);
        return finish (ScanResult::Status::notScanned, started.getErrorMessage());
    }

    // The module's time starts once its scanner is ready: a scanner that is slow to start (a
    // busy machine, a sanitized build) is the host's cost, not the module's.
    clock.restart();
    ++modulesInScanner;
    const auto loadedOthers = modulesInScanner > 1;
    // A scanner that stopped reading its pipe holds the request no longer than its time.
    scanner->sendScanRequest (ModuleFinder::formatOf (file), asked, timeoutMs > 0 ? timeoutMs : -1);
    clock.checkpoint (0);

    if (modulesInScanner >= options.modulesPerScanner)
        startSpare();

    // Ends a scanner that cannot be trusted to answer: its log, if it left one, is the
    // diagnosis, and what it did may have come from a module it loaded before.
    const auto giveUp = [&] (ScanResult::Status status, const juce::String& reason)
    {
        scanner->getProcess().kill();
        scanner->getProcess().waitForExit (-1);
        diagnoseDeath (result);
        finishScanner (false);
        blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;
        return finish (status, reason);
    };

    juce::StringArray errors;

    for (;;)
    {
        if (const auto broken = scanner->getViolation(); broken.isNotEmpty())
            return giveUp (ScanResult::Status::error, "the scanner broke the link's rules, and was killed: " + broken);

        // A look at the display ends in time for the time-out.
        clock.checkpoint (windowLookLongestMs);
        lookForWindows (wait, clock, file, juce::Time::getMillisecondCounterHiRes()
                                               + juce::jmin ((double) windowLookLongestMs, timeoutMs > 0 ? juce::jmax (1.0, timeoutMs - clock.countedMs()) : 1.0e9));

        // Looked at before every message, so that a scanner that never stops talking is
        // timed out all the same.
        if (timeoutMs > 0 && clock.countedMs() >= timeoutMs)
            return giveUp (ScanResult::Status::timedOut, "no answer within " + juce::String (timeoutMs / 1000.0) + " s"
                             + (clock.getPausedMs() > 0 ? ", besides " + juce::String (juce::roundToInt (clock.getPausedMs() / 1000.0))
                                                            + " s it waited for its user to answer a window it opened" : juce::String()));

        // Woken often enough to tell the host's own absence from the module's time, and in time
        // for the first look for a window, and then for each look.
        auto remaining = juce::jmin (absenceLookMs, timeoutMs > 0 ? juce::jmax (1, timeoutMs - (int) clock.countedMs()) : absenceLookMs);

        if (wait.watching)
            remaining = juce::jmin (remaining, windowLookIntervalMs);
        else if (options.waitForUserWindows && clock.elapsedMs() < windowLookAfterMs)
            remaining = juce::jmin (remaining, juce::jmax (1, windowLookAfterMs - (int) clock.elapsedMs()));

        clock.checkpoint (remaining);
        const auto reply = scanner->waitForReply (remaining);

        if (! reply.has_value())
        {
            if (scanner->getViolation().isNotEmpty())
                continue;

            // A scanner that dies closes its link a moment before its process is seen to end.
            if (scanner->getProcess().isRunning())
            {
                if (! scanner->isLinkLost())
                    continue;

                if (! scanner->getProcess().waitForExit (linkEndGraceMs))
                    return giveUp (ScanResult::Status::error, "the scanner's link ended while it ran on, and it was killed");
            }

            const auto how = scanner->getProcess().describeEnd();
            const auto bound = scanner->getProcess().getBoundReached();
            const bool wasKilled = killed;
            diagnoseDeath (result);
            finishScanner (false);

            // What an earlier module left in the process counts against the bound too.
            if (bound.isNotEmpty() && ! wasKilled)
            {
                blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;
                return finish (ScanResult::Status::error, "the scanner " + bound + ", and was killed");
            }

            // The crash may have come from a module loaded before, or from something this
            // module left to chance: it is tried once more either way.
            blame = Blame::maybeEarlierModule;
            return finish (wasKilled ? ScanResult::Status::error : ScanResult::Status::crashed,
                           wasKilled ? juce::String (abandonedText) : "the scanner died (" + how + ")");
        }

        if (reply->type == ScannerMessages::pluginType)
        {
            result.plugins.add (reply->plugin);
            result.pluginExtras.add (reply->extras);
        }
        else if (reply->type == ScannerMessages::errorType)
        {
            // The reason is kept in the cache and the reports: a few errors, each of a
            // readable length, are all it needs.
            if (errors.size() < maxErrorsKept)
                errors.add (quotedError (reply->error.text));
        }
        else if (reply->type == ScannerMessages::doneType)
        {
            if (! result.plugins.isEmpty())
                return finish (ScanResult::Status::ok, errors.joinIntoString ("; "));

            // A module loaded before may have left the process unable to load this one (its
            // libraries stay loaded now): only a fresh scanner's "no" is final.
            blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;

            if (errors.size() == 1 && errors[0] == ScannerMessages::noPluginsText)
            {
                // A fresh scanner's "no": why, the scanner cannot tell, so the library is loaded
                // once more, alone.
                if (blame == Blame::file && ! killed)
                    if (const auto loadFailure = explainNoPlugins (result, asked, timeoutMs); loadFailure.isNotEmpty())
                        return finish (ScanResult::Status::notLoaded, loadFailure);

                return finish (ScanResult::Status::noPlugins, errors[0]);
            }

            return finish (ScanResult::Status::error, errors.joinIntoString ("; "));
        }
    }
}

} // namespace telvor::detail
