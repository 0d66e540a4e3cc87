#include "ScannerSession.h"

#include "ScanCache.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <optional>

namespace
{
    std::atomic<int> scannerCounter { 0 };

    constexpr int diagnosisLines = 12;

    constexpr auto abandonedText = "scan abandoned";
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

ScannerSession::Launched ScannerSession::launchScanner() const
{
    // Each scanner logs into a folder of its own, so a log left behind names its scanner.
    Launched launched;
    launched.logDirectory = options.logDirectory.getChildFile ("scanner-" + juce::String (juce::Time::getCurrentTime().toMilliseconds())
                                                               + "-" + juce::String (++scannerCounter));
    launched.logDirectory.createDirectory();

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

        if (killed)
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
        if (old.scanner->getProcess().isRunning())
        {
            old.scanner->sendQuit();

            if (! old.scanner->getProcess().waitForExit (5000))
                old.scanner->getProcess().kill();
        }

        old.scanner.reset();
        old.logDirectory.deleteRecursively();
    });
}

void ScannerSession::finishScanner (bool orderly)
{
    Launched old;

    {
        const std::lock_guard<std::mutex> l (scannerLock);
        old.scanner = std::move (scanner);
        old.logDirectory = scannerLogDirectory;
    }

    if (old.scanner == nullptr)
        return;

    if (orderly && old.scanner->getProcess().isRunning())
    {
        retire (std::move (old));
        return;
    }

    old.scanner.reset();

    // A scanner that died keeps its folder only if it left a log behind.
    if (orderly || old.logDirectory.getNumberOfChildFiles (juce::File::findFiles) == 0)
        old.logDirectory.deleteRecursively();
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
    const auto logs = scannerLogDirectory.findChildFiles (juce::File::findFiles, false, "telvor_scanner_*.log");

    if (logs.isEmpty())
        return "no log was left behind";

    auto lines = Utf8Text::readLines (logs[0]);
    lines.removeRange (0, lines.size() - diagnosisLines);

    return ScanResult::diagnosisFromLog (logs[0], lines);
}

ScanResult ScannerSession::scan (const juce::String& file, ScanCancellation* cancellation)
{
    killed = false;
    std::optional<ScanCancellation::Registration> registration;

    if (cancellation != nullptr)
        registration.emplace (cancellation->whenCancelled ([this] { kill(); }));

    auto result = attempt (file);

    if (result.status == ScanResult::Status::crashed && ! killed)
    {
        finishScanner (true);
        auto retry = attempt (file);
        retry.attempts = 2;
        retry.seconds += result.seconds;
        result = retry;
    }

    return result;
}

ScanResult ScannerSession::attempt (const juce::String& file)
{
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

    if (const auto started = ensureScanner(); started.failed())
    {
        finishScanner (false);
        return finish (ScanResult::Status::error, started.getErrorMessage());
    }

    ++modulesInScanner;
    scanner->sendScanRequest ("VST3", file);

    if (modulesInScanner >= options.modulesPerScanner)
        startSpare();

    // Taken while the scanner works, so it costs the scan nothing.
    result.fingerprint = ScanCache::fingerprintOf (file);

    juce::StringArray errors;

    for (;;)
    {
        const auto remaining = options.timeoutMs > 0 ? juce::jmax (0, options.timeoutMs - (int) elapsedMs()) : 60000;
        const auto message = scanner->waitForMessage (remaining);

        if (! message.has_value())
        {
            if (scanner->getProcess().isRunning() && ! scanner->isLinkLost())
            {
                if (options.timeoutMs <= 0)
                    continue;

                scanner->getProcess().kill();
                scanner->getProcess().waitForExit (-1);
                result.diagnosis = crashDiagnosis();
                finishScanner (false);
                return finish (ScanResult::Status::timedOut,
                               "no answer within " + juce::String (options.timeoutMs / 1000.0) + " s");
            }

            scanner->getProcess().waitForExit (2000);
            const auto how = scanner->getProcess().describeEnd();
            const bool wasKilled = killed;
            result.diagnosis = crashDiagnosis();
            finishScanner (false);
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
