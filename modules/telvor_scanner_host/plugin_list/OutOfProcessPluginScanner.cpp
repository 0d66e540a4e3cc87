#include "OutOfProcessPluginScanner.h"

#include "ScanWindowWatch.h"
#include "../boundary/SafeFiles.h"
#include "../session/ScannerSession.h"

#include <future>
#include <optional>

namespace telvor
{

OutOfProcessPluginScanner::OutOfProcessPluginScanner()  : OutOfProcessPluginScanner (Options()) {}

namespace
{
    OutOfProcessPluginScanner::Options withDefaultLogDirectory (OutOfProcessPluginScanner::Options o)
    {
        if (o.scanners.logDirectory == juce::File())
            o.scanners.logDirectory = ScannerOptions::defaultLogDirectory();

        return o;
    }
}

OutOfProcessPluginScanner::OutOfProcessPluginScanner (const Options& o)  : options (withDefaultLogDirectory (o)) {}

OutOfProcessPluginScanner::~OutOfProcessPluginScanner() = default;

std::unique_ptr<detail::ScannerSession> OutOfProcessPluginScanner::borrowSession()
{
    {
        const std::lock_guard<std::mutex> l (idleLock);

        if (! idle.empty())
        {
            auto session = std::move (idle.back());
            idle.pop_back();
            return session;
        }
    }

    return std::make_unique<detail::ScannerSession> (options.scanners);
}

void OutOfProcessPluginScanner::giveBack (std::unique_ptr<detail::ScannerSession> session)
{
    const std::lock_guard<std::mutex> l (idleLock);
    idle.push_back (std::move (session));
}

bool OutOfProcessPluginScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                    juce::OwnedArray<juce::PluginDescription>& result,
                                                    const juce::String& fileOrIdentifier)
{
    // Our scanner registers VST3 only; any other format is examined as the list would without us.
    if (format.getName() != "VST3")
    {
        format.findAllTypesForFile (result, fileOrIdentifier);
        return true;
    }

    // Taken before the scan, so that a file changed while it is scanned is scanned again next time.
    const auto modified = juce::File (fileOrIdentifier).getLastModificationTime();

    {
        // The first file of a new scan: what the last one said about the host is forgotten.
        const std::lock_guard<std::mutex> l (idleLock);

        if (scanEnded)
            hostFailure = juce::Result::ok();

        scanEnded = false;
    }

    // The logs hold what plug-ins printed: they go nowhere that someone else could read or
    // lay traps in.
    if (const auto logs = detail::SafeFiles::makePrivateFolder (options.scanners.logDirectory); logs.failed())
    {
        hostFailed ("the folder for scanner logs cannot be used: " + logs.getErrorMessage());
        return true;
    }

    auto session = borrowSession();
    ScanCancellation cancellation;
    std::future<ScanResult> scanning;

    try
    {
        scanning = std::async (std::launch::async, [&] { return session->scan (fileOrIdentifier, &cancellation); });
    }
    catch (const std::system_error& e)
    {
        giveBack (std::move (session));
        hostFailed ("could not start a thread to scan " + fileOrIdentifier + ": " + juce::String (e.what()));
        return true;
    }

    // shouldExit() answers for the thread-pool job that runs this call, so it is asked here.
    // PluginListComponent also raises it at the normal end of a scan, as soon as one of its
    // threads runs out of files, while the others still have one in hand; a short grace lets
    // those finish and be listed, and still ends a scan stuck in a module in a second or two.
    std::optional<double> exitAskedAt;
    std::optional<detail::ScanWindowWatch> window;

    if (options.abandonWhenScanWindowCloses && juce::ThreadPoolJob::getCurrentThreadPoolJob() != nullptr)
        window.emplace();

    while (scanning.wait_for (std::chrono::milliseconds (20)) != std::future_status::ready)
    {
        if (! exitAskedAt.has_value() && shouldExit())
            exitAskedAt = juce::Time::getMillisecondCounterHiRes();

        if (exitAskedAt.has_value() && juce::Time::getMillisecondCounterHiRes() - *exitAskedAt >= options.abandonGraceMs)
            cancellation.cancel();

        // A user who cancels wants no file finished first.
        if (window.has_value() && window->windowClosed())
            cancellation.cancel();
    }

    const auto scanned = scanning.get();
    giveBack (std::move (session));

    // An abandoned file is neither listed nor blacklisted: it was not examined. Nor is one that
    // the host could not examine.
    if (cancellation.isCancelled())
        return true;

    if (scanned.status == ScanResult::Status::notScanned)
    {
        hostFailed (scanned.reason);
        return true;
    }

    if (! scanned.succeeded())
        return false;

    const auto now = juce::Time::getCurrentTime();
    const auto listed = options.knownPluginList != nullptr ? options.knownPluginList->getTypes() : juce::Array<juce::PluginDescription>();

    for (auto description : scanned.plugins)
    {
        description.lastFileModTime = modified;
        description.lastInfoUpdateTime = now;

        if (description.deprecatedUid == 0)
            for (const auto& entry : listed)
                if (entry.fileOrIdentifier == description.fileOrIdentifier && entry.uniqueId == description.uniqueId)
                    description.deprecatedUid = entry.deprecatedUid;

        result.add (new juce::PluginDescription (description));
    }

    return true;
}

void OutOfProcessPluginScanner::hostFailed (const juce::String& reason)
{
    {
        const std::lock_guard<std::mutex> l (idleLock);

        if (hostFailure.failed())
            return;

        hostFailure = juce::Result::fail (reason);
    }

    if (options.onHostFailure)
        options.onHostFailure (juce::Result::fail (reason));
}

juce::Result OutOfProcessPluginScanner::getHostFailure() const
{
    const std::lock_guard<std::mutex> l (idleLock);
    return hostFailure;
}

void OutOfProcessPluginScanner::scanFinished()
{
    std::vector<std::unique_ptr<detail::ScannerSession>> finished;

    {
        const std::lock_guard<std::mutex> l (idleLock);
        finished.swap (idle);
        scanEnded = true;
    }
}

} // namespace telvor
