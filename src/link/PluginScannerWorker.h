#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <string>

/** The scanner's end of the link to its coordinator.

    It registers the VST3 format, joins the pipe named on the command line, and answers the
    coordinator's requests: QUIT ends the process, SCNO scans one plug-in file, with the VST3
    format or, for the format "CLAP", by reading the module's plug-in factory. Requests arrive
    on the framework's link thread; every scan, and every reply, runs on the message thread.
*/
class PluginScannerWorker  : public juce::ChildProcessWorker
{
public:
    /** Registers the VST3 format, logging each step. Message thread. */
    PluginScannerWorker();

    /** Deletes the registered formats; the framework then closes the link. Message thread. */
    ~PluginScannerWorker() override;

    /** Parses one request and acts on it: QUIT quits, SCNO posts a scan to the message thread,
        anything else is only logged. Catches every exception. Link thread.
    */
    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override;

    /** Logs the coordinator's start message. Link thread. */
    void handleConnectionMade() override;

    /** Logs the loss and quits the application. Link thread or message thread. */
    void handleConnectionLost() override;

    /** Sends one PLUG message for a description. Message thread. */
    void sendPluginDescription (const juce::PluginDescription& description);

    /** Sends one ERR message. Message thread. */
    void sendError (const juce::String& fileOrIdentifier, const juce::String& message);

    /** Sends one DONE message. Message thread. */
    void sendDone();

    /** Lets the named format list every plug-in type in the file (for "CLAP", reads the
        module's descriptors) and reports each one, or the failure, followed by DONE. Catches
        every exception. Message thread.
    */
    void scanOnePlugin (const juce::String& formatName, const juce::String& fileOrIdentifier);

private:
    void sendToCoordinator (const juce::MemoryBlock& message);
    void sendErrorBytes (const juce::String& fileOrIdentifier, const std::string& messageBytes);
    void scanClapModule (const juce::String& file);
    void runPostedScan (const juce::String& formatName, const juce::String& fileOrIdentifier);
    juce::AudioPluginFormat* findFormat (const juce::String& formatName) const;

    juce::AudioPluginFormatManager formatManager;
    std::atomic<bool> linkLost { false };

    JUCE_DECLARE_NON_COPYABLE (PluginScannerWorker)
};
