/*
 * Answers a coordinator's scan requests, one plug-in file per request. A request is parsed on the
 * link thread and posted to the message thread, where runPostedScan() calls scanOnePlugin(), which
 * uses a registered format or, for CLAP, scanClapModule(). Descriptions or an error go back first
 * and DONE last, so the coordinator can tell where a reply ends. Replies leave through
 * sendToCoordinator(), which drops them once linkLost is set.
 */
#include "link/PluginScannerWorker.h"
#include "link/ClapDescriber.h"
#include "link/ModuleLibraryPin.h"

#include "log/ScannerLog.h"
#include <telvor_scanner_wire/telvor_scanner_wire.h>

// Only VST3 goes to the manager. CLAP has no format object here, so scanOnePlugin() has to pick it
// out by name before it asks findFormat().
PluginScannerWorker::PluginScannerWorker()
{
    scannerLog ("[Scanner] PluginScannerWorker constructor starting...");
    scannerLog ("[Scanner] About to register VST3 format...");
   #if JUCE_VERSION >= 0x8000b
    // From 8.0.11 the manager takes ownership through a std::unique_ptr.
    formatManager.addFormat (std::make_unique<juce::VST3PluginFormat>());
   #else
    // The older manager takes ownership of the raw pointer, so nothing here deletes it.
    formatManager.addFormat (new juce::VST3PluginFormat());
   #endif
    scannerLog ("[Scanner] Registered VST3 format");
    scannerLog ("[Scanner] PluginScannerWorker constructor complete");
}

PluginScannerWorker::~PluginScannerWorker() = default;

void PluginScannerWorker::handleConnectionMade()
{
    scannerLog ("[Scanner] Connected to main application");
}

void PluginScannerWorker::handleConnectionLost()
{
    // Set before the rest, so that a scan still running on the message thread stops sending at
    // once. It is atomic because the loss may be noticed on the link thread.
    linkLost = true;
    scannerLog ("[Scanner] Connection lost, exiting");
    juce::JUCEApplicationBase::quit();
}

void PluginScannerWorker::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    try
    {
        scannerLog ("[Scanner] Received message from coordinator");

        // Reads the block in place, without a copy, so the stream is good only during this call.
        // The type has to be read first, as the fields follow it in the same stream.
        juce::MemoryInputStream stream (message, false);
        const auto type = telvor::ScannerMessages::readType (stream);
        scannerLog ("[Scanner] Message type: " + type.toStdString());

        if (type == telvor::ScannerMessages::quitType)
        {
            scannerLog ("[Scanner] Received QUIT message, exiting gracefully");
            juce::JUCEApplicationBase::quit();
        }
        else if (type == telvor::ScannerMessages::scanType)
        {
            // Captured by value below: the message and its stream may be gone by the time the
            // callback runs.
            const auto request = telvor::ScannerMessages::readScanRequest (stream);
            scannerLog ("[Scanner] Scanning single plugin: " + request.fileOrIdentifier.toStdString()
                          + " (format: " + request.formatName.toStdString() + ")");

            // Plug-in code only ever runs on the message thread. Once the application is
            // quitting the framework refuses the post and the request is dropped unscanned.
            juce::MessageManager::callAsync ([this, request]
            {
                runPostedScan (request.formatName, request.fileOrIdentifier);
            });
        }
    }
    catch (const std::exception& e)
    {
        scannerLog (std::string ("[Scanner] EXCEPTION: ") + e.what());
    }
    catch (...)
    {
        scannerLog ("[Scanner] UNKNOWN EXCEPTION");
    }
}

// The last net around a posted scan, so that no exception escapes into the message loop.
// scanOnePlugin() has handlers of its own, so these run only when something is thrown while those
// are reporting.
void PluginScannerWorker::runPostedScan (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    try
    {
        scanOnePlugin (formatName, fileOrIdentifier);
    }
    catch (const std::exception& e)
    {
        scannerLog (std::string ("[Scanner] Message thread exception: ") + e.what());
        // The text of what() goes out as the bytes it is, without passing through a juce::String,
        // since its encoding is not known.
        sendErrorBytes (fileOrIdentifier, std::string ("Message thread exception: ") + e.what());
        sendDone();
    }
    catch (...)
    {
        scannerLog ("[Scanner] Message thread unknown exception");
        sendError (fileOrIdentifier, "Unknown exception on message thread");
        sendDone();
    }
}

// The name must match exactly, case included. The pointer still belongs to formatManager; null
// means that no such format is registered.
juce::AudioPluginFormat* PluginScannerWorker::findFormat (const juce::String& formatName) const
{
    for (int i = 0; i < formatManager.getNumFormats(); ++i)
        if (auto* format = formatManager.getFormat (i))
            if (format->getName() == formatName)
                return format;

    return nullptr;
}

// A file with two plug-ins is answered by two descriptions and DONE, an empty one by an error and
// DONE. The failure paths send DONE too, or the coordinator would go on waiting for the end of the
// reply.
void PluginScannerWorker::scanOnePlugin (const juce::String& formatName, const juce::String& fileOrIdentifier)
{
    try
    {
        if (formatName == telvor::ClapModule::formatName)
        {
            scanClapModule (fileOrIdentifier);
            return;
        }

        auto* format = findFormat (formatName);

        if (format == nullptr)
        {
            scannerLog ("[Scanner] Format not found: " + formatName.toStdString());
            sendError (fileOrIdentifier, "Format not found: " + formatName);
            sendDone();
            return;
        }

        juce::OwnedArray<juce::PluginDescription> results;

        {
            // The block sets the order: the pin is made before the format opens the module and
            // released after the format has closed it, also when an exception passes through. The
            // module's unloading thus comes before the first reply.
            ModuleLibraryPin pin (fileOrIdentifier);
            format->findAllTypesForFile (results, fileOrIdentifier);
        }

        scannerLog ("[Scanner] Found " + std::to_string (results.size()) + " plugins in "
                      + fileOrIdentifier.toStdString());

        for (auto* description : results)
            sendPluginDescription (*description);

        if (results.isEmpty())
            sendError (fileOrIdentifier, telvor::ScannerMessages::noPluginsText);

        sendDone();
        scannerLog ("[Scanner] DONE sent, waiting for QUIT");
    }
    catch (const std::exception& e)
    {
        scannerLog (std::string ("[Scanner] scanOnePlugin EXCEPTION: ") + e.what());
        sendErrorBytes (fileOrIdentifier, std::string ("Exception: ") + e.what());
        sendDone();
    }
    catch (...)
    {
        scannerLog ("[Scanner] scanOnePlugin UNKNOWN EXCEPTION");
        sendError (fileOrIdentifier, "Unknown exception");
        sendDone();
    }
}

// Has no handlers of its own: an exception that describe() passes on unwinds the pin and is
// reported by scanOnePlugin(), before any description has been sent.
void PluginScannerWorker::scanClapModule (const juce::String& file)
{
    std::vector<ClapDescriber::Plugin> plugins;
    auto described = juce::Result::ok();

    {
        ModuleLibraryPin pin (file);
        described = ClapDescriber::describe (juce::File (file), plugins);
    }

    scannerLog ("[Scanner] Found " + std::to_string (plugins.size()) + " plugins in " + file.toStdString());

    // Sent directly, because sendPluginDescription() has no place for the CLAP extras.
    for (const auto& plugin : plugins)
        sendToCoordinator (telvor::ScannerMessages::createPlugin (plugin.description, plugin.extras));

    // describe() returns a failure only before it has added a plug-in, so an error never follows
    // descriptions here. A module that merely lists nothing is not a failure and gets the general
    // text.
    if (described.failed())
        sendError (file, described.getErrorMessage());
    else if (plugins.empty())
        sendError (file, telvor::ScannerMessages::noPluginsText);

    sendDone();
    scannerLog ("[Scanner] DONE sent, waiting for QUIT");
}

void PluginScannerWorker::sendToCoordinator (const juce::MemoryBlock& message)
{
    // Once the link is lost nothing can arrive. The framework would still try each message,
    // waiting out the whole link time-out for a coordinator whose pipe is gone, and keep a
    // scanner whose coordinator vanished alive for that long per queued reply.
    if (! linkLost)
        sendMessageToCoordinator (message);
}

void PluginScannerWorker::sendPluginDescription (const juce::PluginDescription& description)
{
    sendToCoordinator (telvor::ScannerMessages::createPlugin (description));
}

void PluginScannerWorker::sendError (const juce::String& fileOrIdentifier, const juce::String& message)
{
    // toStdString() gives UTF-8, so both kinds of error text end up as bytes in one place.
    sendErrorBytes (fileOrIdentifier, message.toStdString());
}

void PluginScannerWorker::sendErrorBytes (const juce::String& fileOrIdentifier, const std::string& messageBytes)
{
    sendToCoordinator (telvor::ScannerMessages::createError (fileOrIdentifier, messageBytes));
}

void PluginScannerWorker::sendDone()
{
    sendToCoordinator (telvor::ScannerMessages::createDone());
}
