#include "MainWindow.h"

#include <iostream>

namespace
{
    juce::PropertiesFile::Options settingsOptions()
    {
        juce::PropertiesFile::Options o;
        o.applicationName = "TELVOR Plugin Host";
        o.folderName = "TELVOR Plugin Host";
        o.filenameSuffix = "settings";
        o.osxLibrarySubFolder = "Application Support";
        return o;
    }

    constexpr auto listKey = "pluginList";
    constexpr auto outcomesKey = "scanOutcomes";
}

MainWindow::MainWindow (const Options& o)
    : juce::DocumentWindow ("TELVOR Plugin Host", juce::Colours::darkgrey, juce::DocumentWindow::allButtons),
      options (o)
{
    settings = SafeSettings::open (options.settingsFile != juce::File() ? options.settingsFile : settingsOptions().getDefaultFile(),
                                   settingsOptions(), settingsProblem);

    if (settingsProblem.isNotEmpty())
        std::cerr << "telvor-plugin-host: " << settingsProblem << std::endl;

    // The framework's VST3 format with a search for plug-in files that survives names which
    // are not UTF-8 (the framework's own crashes the host on them), and beside it a format that
    // finds and describes CLAP modules, in scanners, but does not play them.
    telvor::ScannedFormats::addTo (formats);

    // The lines that make a JUCE host scan out of process and in parallel. Given the list, a
    // file still being scanned when the list's scan ends reaches the list later; the host
    // hears of each file's outcome, and of a plug-in that waits for its user, on any thread.
    telvor::OutOfProcessPluginScanner::Options scannerOptions;
    scannerOptions.onOutcome = [this] (const telvor::ScanResult&) { triggerAsyncUpdate(); };
    scannerOptions.scanners.onWaitingForUser = [this] (const juce::String& module, double seconds, bool open)
    {
        {
            const std::lock_guard<std::mutex> l (waitingLock);
            waitingFor = open ? "Waiting " + juce::String (juce::roundToInt (seconds)) + " s for you to answer the window that "
                                    + telvor::DisplayText::safePath (juce::File (module).getFileName()) + " opened"
                              : juce::String();
        }

        triggerAsyncUpdate();
    };

    outOfProcess = &telvor::OutOfProcessPluginScanner::installIn (list, scannerOptions);

    listComponent = std::make_unique<juce::PluginListComponent> (formats, list, juce::File(), settings.get(), true);
    listComponent->setNumberOfThreadsForScanning (juce::SystemStats::getNumCpus());

    if (auto saved = SafeSettings::readXml (*settings, listKey))
        list.recreateFromXml (*saved);

    if (auto saved = SafeSettings::readXml (*settings, outcomesKey))
        outOfProcess->restoreOutcomesFromXml (*saved);

    problems.setOutcomes (outOfProcess->getOutcomes());
    problems.onScanAgain = [this] (const juce::StringArray& files) { scanAgain (files); };
    problems.onSkip = [this]
    {
        if (const auto inHand = outOfProcess->getFilesInHand(); ! inHand.isEmpty())
            outOfProcess->skip (inHand[0]);
    };

    list.addChangeListener (this);

    content.addAndMakeVisible (*listComponent);
    content.addAndMakeVisible (problems);
    content.addComponentListener (this);

    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setContentNonOwned (&content, false);
    centreWithSize (1000, 720);
    setVisible (true);

    if (! options.modulesToScan.isEmpty())
        scan (options.modulesToScan);
    else if (! options.modulesToScanAgain.isEmpty())
        scanAgain (options.modulesToScanAgain);

    startTimer (100);
}

MainWindow::~MainWindow()
{
    stopTimer();
    runner.reset();
    list.removeChangeListener (this);
    content.removeComponentListener (this);
    clearContentComponent();
    listComponent.reset();
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void MainWindow::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    if (! wasResized)
        return;

    auto area = content.getLocalBounds();
    problems.setBounds (area.removeFromBottom (juce::jmax (220, area.getHeight() * 2 / 5)));
    listComponent->setBounds (area);
}

void MainWindow::changeListenerCallback (juce::ChangeBroadcaster*)
{
    saveList();
}

void MainWindow::handleAsyncUpdate()
{
    problems.setOutcomes (outOfProcess->getOutcomes());

    if (auto xml = outOfProcess->createOutcomesXml())
    {
        settings->setValue (outcomesKey, xml.get());
        settings->saveIfNeeded();
    }
}

void MainWindow::saveList()
{
    if (auto xml = list.createXml())
    {
        settings->setValue (listKey, xml.get());
        settings->saveIfNeeded();
    }
}

void MainWindow::scan (const juce::StringArray& modules)
{
    runner = std::make_unique<ScanRunner> (list, formats, modules, juce::SystemStats::getNumCpus());
}

void MainWindow::scanAgain (const juce::StringArray& modules)
{
    if (const auto started = outOfProcess->scanAgain (modules); started.failed())
        problems.setStatus ("Could not scan again: " + started.getErrorMessage(), false);
}

void MainWindow::timerCallback()
{
    // The list's scan (or ours) has ended when no thread of it scans; files still in hand then
    // go on in the background and reach the list when they come.
    if (runner != nullptr && ! runner->isScanning())
        runner.reset();

    const auto inHand = outOfProcess->getFilesInHand();
    const auto inBackground = outOfProcess->getNumScansInBackground();
    juce::String text;

    {
        const std::lock_guard<std::mutex> l (waitingLock);
        text = waitingFor;
    }

    if (text.isEmpty() && inHand.isEmpty())
        text = settingsProblem;

    if (text.isEmpty() && ! inHand.isEmpty())
        text = (runner != nullptr ? "Scanning (" + juce::String (juce::roundToInt (runner->getProgress() * 100.0f)) + " %): " : juce::String ("Scanning: "))
                 + telvor::DisplayText::safePath (juce::File (inHand[0]).getFileName()) + (inHand.size() > 1 ? " and " + juce::String (inHand.size() - 1) + " more" : juce::String());

    problems.setStatus (text, ! inHand.isEmpty());

    if (runner != nullptr || inBackground > 0 || listComponent->isScanning())
        return;

    if (! scanAgainAsked && ! options.modulesToScan.isEmpty() && ! options.modulesToScanAgain.isEmpty())
    {
        scanAgainAsked = true;
        scanAgain (options.modulesToScanAgain);
        return;
    }

    if (! ended && (! options.modulesToScan.isEmpty() || ! options.modulesToScanAgain.isEmpty()))
        scanningEnded();
}

void MainWindow::scanningEnded()
{
    ended = true;
    saveList();
    handleAsyncUpdate();

    if (options.screenshot != juce::File())
    {
        // The list and its failures as the user sees them, with the window's frame.
        const auto picture = createComponentSnapshot (getLocalBounds());
        juce::FileOutputStream out (options.screenshot);

        if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
            juce::PNGImageFormat().writeImageToStream (picture, out);
    }

    if (options.quitWhenScanned)
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
