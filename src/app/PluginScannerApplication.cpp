/*
 * Runs the scanner as a framework application whose work is done by one worker object. Starting
 * opens the log, creates the worker and links it from the command line; after that the process
 * waits for commands, or quits if the link failed. The log must be open before the first message
 * and must outlast the worker.
 */
#include "app/PluginScannerApplication.h"

#include "log/ScannerLog.h"
#include "link/PluginScannerWorker.h"
#include <telvor_scanner_wire/telvor_scanner_wire.h>

PluginScannerApplication::PluginScannerApplication() = default;

PluginScannerApplication::~PluginScannerApplication()
{
    worker.reset();
}

const juce::String PluginScannerApplication::getApplicationName()      { return "TELVOR Plugin Scanner"; }
const juce::String PluginScannerApplication::getApplicationVersion()   { return "0.8.0"; }
bool PluginScannerApplication::moreThanOneInstanceAllowed()            { return true; }

void PluginScannerApplication::initialise (const juce::String& commandLineParameters)
{
    openScannerLog();
    scannerLog ("[Scanner] Starting with args: " + commandLineParameters.toStdString());

    worker = std::make_unique<PluginScannerWorker>();

    if (worker->initialiseFromCommandLine (commandLineParameters, telvor::ScannerMessages::linkIdentifier, 0))
    {
        scannerLog ("[Scanner] Initialized successfully, waiting for commands");
        return;
    }

    scannerLog ("[Scanner] Failed to initialize from command line");
    // The exit status is set before quitting; quit() only asks the message loop to stop, so
    // shutdown() still runs and closes the log.
    setApplicationReturnValue (1);
    quit();
}

void PluginScannerApplication::shutdown()
{
    scannerLog ("[Scanner] Shutting down");
    // The worker goes before the log is closed, so that anything logged while it is being
    // destroyed still has a log to go to.
    worker.reset();
    closeScannerLog();
}

void PluginScannerApplication::anotherInstanceStarted (const juce::String&) {}
void PluginScannerApplication::systemRequestedQuit()                     { quit(); }
void PluginScannerApplication::suspended()                               {}
void PluginScannerApplication::resumed()                                 {}

void PluginScannerApplication::unhandledException (const std::exception*, const juce::String&, int)
{
    scannerLog ("[Scanner] Unhandled exception - exiting");
}

void PluginScannerApplication::memoryWarningReceived()                   {}
bool PluginScannerApplication::backButtonPressed()                       { return false; }
