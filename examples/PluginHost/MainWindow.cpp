#include "MainWindow.h"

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
}

MainWindow::MainWindow (const Options& o)
    : juce::DocumentWindow ("TELVOR Plugin Host", juce::Colours::darkgrey, juce::DocumentWindow::allButtons),
      options (o)
{
    settings = options.settingsFile != juce::File() ? std::make_unique<juce::PropertiesFile> (options.settingsFile, settingsOptions())
                                                    : std::make_unique<juce::PropertiesFile> (settingsOptions());
    // The framework's VST3 format with a search for plug-in files that survives names which
    // are not UTF-8 (the framework's own crashes the host on them). From 8.0.11 the manager
    // takes formats as unique pointers only.
   #if JUCE_VERSION >= 0x8000b
    formats.addFormat (std::make_unique<telvor::SafeSearchVST3Format>());
   #else
    formats.addFormat (new telvor::SafeSearchVST3Format());
   #endif

    // The three lines that make a JUCE host scan out of process and in parallel.
    list.setCustomScanner (std::make_unique<telvor::OutOfProcessPluginScanner>());
    listComponent = std::make_unique<juce::PluginListComponent> (formats, list, juce::File(), settings.get(), true);
    listComponent->setNumberOfThreadsForScanning (juce::SystemStats::getNumCpus());

    if (auto saved = settings->getXmlValue ("pluginList"))
        list.recreateFromXml (*saved);

    list.addChangeListener (this);

    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setContentNonOwned (listComponent.get(), false);
    centreWithSize (1000, 520);
    setVisible (true);

    if (! options.modulesToScan.isEmpty())
        startTimer (100);
}

MainWindow::~MainWindow()
{
    list.removeChangeListener (this);
    clearContentComponent();
    listComponent.reset();
}

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void MainWindow::changeListenerCallback (juce::ChangeBroadcaster*)
{
    saveList();
}

void MainWindow::saveList()
{
    if (auto xml = list.createXml())
    {
        settings->setValue ("pluginList", xml.get());
        settings->saveIfNeeded();
    }
}

void MainWindow::timerCallback()
{
    if (! scanStarted)
    {
        for (auto* format : formats.getFormats())
            if (format->getName() == "VST3")
                listComponent->scanFor (*format, options.modulesToScan);

        scanStarted = true;
        return;
    }

    if (listComponent->isScanning())
        return;

    stopTimer();
    saveList();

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
