#pragma once

#include <juce_events/juce_events.h>

#include <memory>

class PluginScannerWorker;

/** The scanner process's application: opens the log, links a PluginScannerWorker to the
    coordinator named on the command line, and tears both down again at the end.

    The framework creates it and calls every hook on the message thread.
*/
class PluginScannerApplication  : public juce::JUCEApplicationBase
{
public:
    PluginScannerApplication();

    /** Deletes the worker if shutdown() has not already done so. */
    ~PluginScannerApplication() override;

    /** Returns "TELVOR Plugin Scanner". */
    const juce::String getApplicationName() override;

    /** Returns the application's own version, "0.8.0". */
    const juce::String getApplicationVersion() override;

    /** Returns true: any number of scanners may run at once. */
    bool moreThanOneInstanceAllowed() override;

    /** Opens the log, creates the worker and links it to the coordinator; on failure sets the
        exit status to 1 and quits. Message thread.
    */
    void initialise (const juce::String& commandLineParameters) override;

    /** Logs, destroys the worker (closing the link), then closes and deletes the log.
        Message thread.
    */
    void shutdown() override;

    /** Does nothing. */
    void anotherInstanceStarted (const juce::String& commandLine) override;

    /** Quits, as any orderly end does. Message thread. */
    void systemRequestedQuit() override;

    /** Does nothing. */
    void suspended() override;

    /** Does nothing. */
    void resumed() override;

    /** Logs the event. The framework is built without forwarding of uncaught exceptions, so it
        never calls this.
    */
    void unhandledException (const std::exception*, const juce::String& sourceFilename, int lineNumber) override;

    /** Does nothing. */
    void memoryWarningReceived() override;

    /** Returns false. */
    bool backButtonPressed() override;

private:
    std::unique_ptr<PluginScannerWorker> worker;

    JUCE_DECLARE_NON_COPYABLE (PluginScannerApplication)
};
