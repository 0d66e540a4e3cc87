/*
 * Starts scanners on a launcher thread and passes each back through a future, whether it was asked
 * for ahead of time or on demand. A scanner that is done is handed to a background task that ends
 * it. One future tracks the launch ahead and another the latest quit, so at most one of each is
 * pending.
 */
#include "ScannerSupply.h"

namespace telvor::detail
{

namespace
{
    // Quits a scanner in order, or kills it when it does not go, and removes its folder.
    void quitAndRemove (std::unique_ptr<ScannerCoordinator> scanner, std::unique_ptr<ScannerFolder> folder)
    {
        if (scanner != nullptr && scanner->getProcess().isRunning())
        {
            scanner->sendQuit();

            if (! scanner->getProcess().waitForExit (ScannerSupply::quitGraceMs))
                scanner->getProcess().kill();
        }

        // The coordinator goes before the folder, which its scanner used for its log and temporary
        // files.
        scanner.reset();
        folder.reset();
    }
}

ScannerSupply::ScannerSupply (const ScannerOptions& o)  : options (o) {}

ScannerSupply::~ScannerSupply()
{
    // Waits out a launch still under way, since its job uses this object. Each retirement waits
    // for the one before, so waiting for the last covers them all.
    if (ahead.valid())
        retire (ahead.get());

    if (retiring.valid())
        retiring.wait();
}

ScannerCoordinator::Options ScannerSupply::coordinatorOptions (const ScannerOptions& o, const juce::File& logFolder)
{
    ScannerCoordinator::Options launchOptions;
    launchOptions.executable = o.executable;
    launchOptions.logDirectory = logFolder;
    launchOptions.limits = o.limits;
    return launchOptions;
}

ScannerSupply::Launched ScannerSupply::launch() const
{
    Launched launched;
    launched.folder = std::make_unique<ScannerFolder> (options.logDirectory);

    // The scanner stays null here, whereas a failed launch below leaves a coordinator beside a
    // failed result: the result tells whether it started, not the pointer.
    if (launched.folder->getResult().failed())
    {
        launched.result = launched.folder->getResult();
        return launched;
    }

    launched.scanner = std::make_unique<ScannerCoordinator>();
    launched.result = launched.scanner->launch (coordinatorOptions (options, launched.folder->getFile()));
    return launched;
}

std::future<ScannerSupply::Launched> ScannerSupply::launchOnOwnThread()
{
    // Shared by the posted job and the failure path below; only one may set it, as a second
    // set_value throws.
    auto promise = std::make_shared<std::promise<Launched>>();
    auto launched = promise->get_future();

    if (const auto posted = launcher.post ([this, promise] { promise->set_value (launch()); }); posted.failed())
    {
        Launched failed;
        failed.result = juce::Result::fail ("could not start a scanner: " + posted.getErrorMessage());
        promise->set_value (std::move (failed));
    }

    return launched;
}

ScannerSupply::Launched ScannerSupply::take()
{
    // get() leaves the future invalid, which lets startAhead() launch again.
    if (ahead.valid())
        return ahead.get();

    return launchOnOwnThread().get();
}

void ScannerSupply::startAhead()
{
    if (! ahead.valid())
        ahead = launchOnOwnThread();
}

void ScannerSupply::retire (Launched old)
{
    // An orderly scanner removes its own log, and quitting takes a few milliseconds that no
    // scan needs to wait for.
    if (retiring.valid())
        retiring.wait();

    // Shared holders keep both reachable for the catch branch if the task cannot be started.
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
        // No thread to spare: the caller waits for the quit instead.
        quitAndRemove (std::move (*scannerToQuit), std::move (*folderToRemove));
    }
}

} // namespace telvor::detail
