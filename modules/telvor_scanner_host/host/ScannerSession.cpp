#include "ScannerSession.h"

#include "LeftBehindLog.h"
#include "ModuleFingerprint.h"
#include "ModuleInfo.h"
#include "SafeFiles.h"
#include "ShadowBundle.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <optional>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace
{
    std::atomic<int> scannerCounter { 0 };

    constexpr int diagnosisLines = 12;

    constexpr auto abandonedText = "scan abandoned";
    constexpr int linkEndGraceMs = 2000;
    constexpr auto logFolderPrefix = "scanner-";
}

ScannerSession::ScannerSession (const Options& o)  : options (o) {}

ScannerSession::~ScannerSession()
{
    finishScanner (true);

    if (spare.valid())
        retire (spare.get());

    if (retiring.valid())
        retiring.wait();
}

juce::File ScannerSession::defaultLogDirectory()
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);

   #if JUCE_WINDOWS
    return temp.getChildFile ("telvor-scanner-logs");
   #else
    return temp.getChildFile ("telvor-scanner-logs-" + juce::String ((int) geteuid()));
   #endif
}

bool ScannerSession::isLogFolderName (const juce::String& name)
{
    // scanner-<milliseconds>-<count>, as launchScanner() names them, and nothing else.
    const auto rest = name.fromFirstOccurrenceOf (logFolderPrefix, false, false);
    const auto first = rest.upToFirstOccurrenceOf ("-", false, false);
    const auto second = rest.fromFirstOccurrenceOf ("-", false, false);

    return name.startsWith (logFolderPrefix) && first.isNotEmpty() && second.isNotEmpty()
            && first.containsOnly ("0123456789") && second.containsOnly ("0123456789");
}

juce::File ScannerSession::newLogFolder() const
{
    return options.logDirectory.getChildFile (logFolderPrefix + juce::String (juce::Time::getCurrentTime().toMilliseconds())
                                              + "-" + juce::String (++scannerCounter));
}

ScannerSession::Launched ScannerSession::launchScanner() const
{
    // Each scanner logs into a folder of its own, so a log left behind names its scanner.
    Launched launched;
    launched.logDirectory = newLogFolder();

    // It is also the scanner's temporary folder, which a plug-in may need.
    if (const auto made = launched.logDirectory.createDirectory(); made.failed())
    {
        launched.result = juce::Result::fail ("could not create the scanner's log folder " + launched.logDirectory.getFullPathName()
                                              + ": " + made.getErrorMessage());
        return launched;
    }

    ScannerCoordinator::Options launchOptions;
    launchOptions.executable = options.executable;
    launchOptions.logDirectory = launched.logDirectory;

    launched.scanner = std::make_unique<ScannerCoordinator>();
    launched.result = launched.scanner->launch (launchOptions);
    return launched;
}

juce::Result ScannerSession::ensureScanner()
{
    if (scanner != nullptr && scanner->getProcess().isRunning() && modulesInScanner < options.modulesPerScanner)
        return juce::Result::ok();

    finishScanner (true);

    auto fresh = spare.valid() ? spare.get() : launchOnSessionThread().get();

    {
        // A cancel that came while the scanner was starting finds no scanner to kill.
        const std::lock_guard<std::mutex> l (scannerLock);
        scanner = std::move (fresh.scanner);
        scannerLogDirectory = fresh.logDirectory;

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
    sessionThread.addJob ([this, promise] { promise->set_value (launchScanner()); });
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

    retiring = std::async (std::launch::async, [old = std::move (old)]() mutable
    {
        if (old.scanner != nullptr && old.scanner->getProcess().isRunning())
        {
            old.scanner->sendQuit();

            if (! old.scanner->getProcess().waitForExit (5000))
                old.scanner->getProcess().kill();
        }

        old.scanner.reset();

        if (old.logDirectory != juce::File())
            SafeFiles::removeTree (old.logDirectory);
    });
}

void ScannerSession::finishScanner (bool orderly)
{
    Launched old;

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        old.scanner = std::move (scanner);
        old.logDirectory = scannerLogDirectory;
        scannerLogDirectory = juce::File();
    }

    if (old.scanner == nullptr)
    {
        if (old.logDirectory != juce::File())
            SafeFiles::removeTree (old.logDirectory);

        return;
    }

    if (orderly && old.scanner->getProcess().isRunning())
    {
        retire (std::move (old));
        return;
    }

    old.scanner.reset();

    // A scanner that died keeps its folder only if it left a log behind.
    if (orderly || LeftBehindLog::find (old.logDirectory) == juce::File())
        SafeFiles::removeTree (old.logDirectory);
}

void ScannerSession::kill()
{
    const std::lock_guard<std::mutex> l (scannerLock);
    killed = true;

    if (scanner != nullptr)
        scanner->getProcess().kill();
}

juce::String ScannerSession::crashDiagnosis() const
{
    const auto log = LeftBehindLog::find (scannerLogDirectory);

    if (log == juce::File())
        return "no log was left behind";

    return ScanResult::diagnosisFromLog (log, LeftBehindLog::readLastLines (log, diagnosisLines));
}

ScanResult ScannerSession::scan (const juce::String& file, ScanCancellation* cancellation)
{
    if (! options.loadAll)
    {
        // Taken before the file is read, so that it describes the module as it was read.
        ScanResult described;
        described.file = file;
        described.source = ScanResult::Source::moduleInfo;
        described.fingerprint = ModuleFingerprint::of (file);
        const auto start = juce::Time::getMillisecondCounterHiRes();

        if (ModuleInfo::describe (file, described.plugins).wasOk())
        {
            described.status = ScanResult::Status::ok;
            described.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            return described;
        }
    }

    killed = false;
    std::optional<ScanCancellation::Registration> registration;

    if (cancellation != nullptr)
        registration.emplace (cancellation->whenCancelled ([this] { kill(); }));

    // A bundle that describes itself is loaded through a stand-in without that description,
    // where a scanner would read it instead.
    std::optional<ShadowBundle> shadow;
    auto asked = file;

   #if ! JUCE_WINDOWS
    if (options.loadAll && juce::File (file).isDirectory() && ModuleInfo::find (juce::File (file)) != juce::File())
    {
        shadow.emplace (juce::File (file), newLogFolder());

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
    auto result = attempt (file, asked, blame);

    if (blame == Blame::maybeEarlierModule && ! killed)
    {
        finishScanner (true);
        auto retry = attempt (file, asked, blame);
        retry.attempts = 2;
        retry.seconds += result.seconds;
        result = retry;
    }

    // The stand-in's plug-ins are the real bundle's.
    if (shadow.has_value())
        for (auto& plugin : result.plugins)
            plugin.fileOrIdentifier = file;

    return result;
}

ScanResult ScannerSession::attempt (const juce::String& file, const juce::String& asked, Blame& blame)
{
    blame = Blame::file;
    ScanResult result;
    result.file = file;
    result.attempts = 1;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto elapsedMs = [&] { return juce::Time::getMillisecondCounterHiRes() - start; };

    const auto finish = [&] (ScanResult::Status status, const juce::String& reason)
    {
        result.status = status;
        result.reason = reason;
        result.seconds = elapsedMs() / 1000.0;
        return result;
    };

    if (killed)
        return finish (ScanResult::Status::error, abandonedText);

    // Taken before the request goes, so that it describes the module as the scanner found it.
    result.fingerprint = ModuleFingerprint::of (file);

    if (const auto started = ensureScanner(); started.failed())
    {
        finishScanner (false);
        return finish (ScanResult::Status::notScanned, started.getErrorMessage());
    }

    ++modulesInScanner;
    const auto loadedOthers = modulesInScanner > 1;
    scanner->sendScanRequest ("VST3", asked);

    if (modulesInScanner >= options.modulesPerScanner)
        startSpare();

    // Ends a scanner that cannot be trusted to answer: its log, if it left one, is the
    // diagnosis, and what it did may have come from a module it loaded before.
    const auto giveUp = [&] (ScanResult::Status status, const juce::String& reason)
    {
        scanner->getProcess().kill();
        scanner->getProcess().waitForExit (-1);
        result.diagnosis = crashDiagnosis();
        finishScanner (false);
        blame = loadedOthers ? Blame::maybeEarlierModule : Blame::file;
        return finish (status, reason);
    };

    juce::StringArray errors;

    for (;;)
    {
        if (const auto broken = scanner->getViolation(); broken.isNotEmpty())
            return giveUp (ScanResult::Status::error, "the scanner broke the link's rules, and was killed: " + broken);

        // Looked at before every message, so that a scanner that never stops talking is
        // timed out all the same.
        if (options.timeoutMs > 0 && elapsedMs() >= options.timeoutMs)
            return giveUp (ScanResult::Status::timedOut, "no answer within " + juce::String (options.timeoutMs / 1000.0) + " s");

        const auto remaining = options.timeoutMs > 0 ? juce::jmax (1, options.timeoutMs - (int) elapsedMs()) : 60000;
        const auto message = scanner->waitForMessage (remaining);

        if (! message.has_value())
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
            const bool wasKilled = killed;
            result.diagnosis = crashDiagnosis();
            finishScanner (false);

            // The crash may have come from a module loaded before, or from something this
            // module left to chance: it is tried once more either way.
            blame = Blame::maybeEarlierModule;
            return finish (wasKilled ? ScanResult::Status::error : ScanResult::Status::crashed,
                           wasKilled ? juce::String (abandonedText) : "the scanner died (" + how + ")");
        }

        juce::MemoryInputStream stream (*message, false);
        const auto type = ScannerMessages::readType (stream);

        if (type == ScannerMessages::pluginType)
        {
            result.plugins.add (ScannerMessages::readPlugin (stream));
        }
        else if (type == ScannerMessages::errorType)
        {
            errors.add (ScannerMessages::readError (stream).text);
        }
        else if (type == ScannerMessages::doneType)
        {
            if (! result.plugins.isEmpty())
                return finish (ScanResult::Status::ok, errors.joinIntoString ("; "));

            if (errors.size() == 1 && errors[0] == ScannerMessages::noPluginsText)
                return finish (ScanResult::Status::noPlugins, errors[0]);

            return finish (ScanResult::Status::error, errors.joinIntoString ("; "));
        }
    }
}
