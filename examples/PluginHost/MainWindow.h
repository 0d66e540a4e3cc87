#pragma once

#include "ProblemsPanel.h"
#include "SafeSettings.h"
#include "ScanRunner.h"

#include <mutex>

/** The example host's window: the framework's plug-in list, over a KnownPluginList that scans
    each file in a TELVOR scanner process, one scanning thread per core; below it, the files that
    did not scan and why, with buttons to scan them again and to skip the file being scanned. The
    list and the outcomes are saved in the application's settings whenever they change, and read
    back at the next start.

    Lives on the message thread.
*/
class MainWindow  : public juce::DocumentWindow,
                    private juce::ChangeListener,
                    private juce::ComponentListener,
                    private juce::AsyncUpdater,
                    private juce::Timer
{
public:
    struct Options
    {
        /** The settings file that keeps the list; by default the application's own. */
        juce::File settingsFile;

        /** If not empty, these modules are scanned as soon as the window opens. */
        juce::StringArray modulesToScan;

        /** If not empty, these modules are scanned again once that scan has ended, as the
            Scan again button does.
        */
        juce::StringArray modulesToScanAgain;

        /** If set, a picture of the window is saved here (PNG) once those scans have ended. */
        juce::File screenshot;

        /** Quit once those scans have ended (and the picture is saved). */
        bool quitWhenScanned = false;
    };

    explicit MainWindow (const Options& options);
    ~MainWindow() override;

    void closeButtonPressed() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void saveList();
    void scan (const juce::StringArray& modules);
    void scanAgain (const juce::StringArray& modules);
    void scanningEnded();

    const Options options;
    std::unique_ptr<juce::PropertiesFile> settings;
    juce::AudioPluginFormatManager formats;

    // Written by the scanner's threads, so declared before the list that owns the scanner:
    // the list goes first, and with it every thread that could still write here.
    std::mutex waitingLock;
    juce::String waitingFor;

    juce::KnownPluginList list;
    telvor::OutOfProcessPluginScanner* outOfProcess = nullptr;
    std::unique_ptr<juce::PluginListComponent> listComponent;
    ProblemsPanel problems;
    juce::TooltipWindow tooltips;
    juce::Component content;
    std::unique_ptr<ScanRunner> runner;
    juce::String settingsProblem;
    bool scanAgainAsked = false, ended = false;

    JUCE_DECLARE_NON_COPYABLE (MainWindow)
};
