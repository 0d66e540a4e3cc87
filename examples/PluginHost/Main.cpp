// An example JUCE host that scans its VST3 and CLAP plug-ins out of process, in parallel, with the
// framework's own plug-in list and its user interface.
//
// telvor-plugin-host [--settings FILE] [--scan FOLDER_OR_MODULE ...] [--scan-again MODULE ...]
//                    [--screenshot FILE.png] [--quit]

#include "MainWindow.h"

#include <iostream>

/** The example host application; everything runs on the message thread. */
class PluginHostApplication  : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "TELVOR Plugin Host"; }
    const juce::String getApplicationVersion() override    { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }

    void initialise (const juce::String&) override
    {
        MainWindow::Options options;
        juce::StringArray scan;
        const auto arguments = getCommandLineParameterArray();

        for (int i = 0; i < arguments.size(); ++i)
        {
            const auto& arg = arguments[i];
            const auto path = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile (arguments[++i]); };

            if (arg == "--settings" && i + 1 < arguments.size())          options.settingsFile = path();
            else if (arg == "--screenshot" && i + 1 < arguments.size())   options.screenshot = path();
            else if (arg == "--scan" && i + 1 < arguments.size())         scan.add (path().getFullPathName());
            else if (arg == "--scan-again" && i + 1 < arguments.size())   options.modulesToScanAgain.add (path().getFullPathName());
            else if (arg == "--quit")                                      options.quitWhenScanned = true;
            else
            {
                std::cerr << "telvor-plugin-host: unknown argument " << arg << std::endl;
                setApplicationReturnValue (2);
                quit();
                return;
            }
        }

        // The modules in them, found as the list's own scan finds them.
        if (! scan.isEmpty())
        {
            const juce::FileSearchPath folders (scan.joinIntoString (";"));
            options.modulesToScan = telvor::SafeSearchVST3Format().searchPathsForPlugins (folders, true, false);
            options.modulesToScan.addArray (telvor::ClapListingFormat().searchPathsForPlugins (folders, true, false));
        }

        window = std::make_unique<MainWindow> (options);
    }

    void shutdown() override    { window.reset(); }

private:
    std::unique_ptr<MainWindow> window;
};

START_JUCE_APPLICATION (PluginHostApplication)
