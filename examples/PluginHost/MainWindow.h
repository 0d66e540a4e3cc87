#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

/** The example host's window: the framework's plug-in list, over a KnownPluginList that scans
    each file in a TELVOR scanner process, one scanning thread per core. The list is saved in
    the application's settings whenever it changes, and read back at the next start.

    Lives on the message thread.
*/
class MainWindow  : public juce::DocumentWindow,
                    private juce::ChangeListener,
                    private juce::Timer
{
public:
    struct Options
    {
        /** The settings file that keeps the list; by default the application's own. */
        juce::File settingsFile;

        /** If not empty, these modules are scanned as soon as the window opens. */
        juce::StringArray modulesToScan;

        /** If set, a picture of the window is saved here (PNG) once that scan has ended. */
        juce::File screenshot;

        /** Quit once that scan has ended (and the picture is saved). */
        bool quitWhenScanned = false;
    };

    explicit MainWindow (const Options& options);
    ~MainWindow() override;

    void closeButtonPressed() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;
    void saveList();

    const Options options;
    std::unique_ptr<juce::PropertiesFile> settings;
    juce::AudioPluginFormatManager formats;
    juce::KnownPluginList list;
    std::unique_ptr<juce::PluginListComponent> listComponent;
    bool scanStarted = false;

    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};
