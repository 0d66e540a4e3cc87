#include <telvor_scanner_host/telvor_scanner_host.h>

#include <iostream>

// Scans the plug-in module named on the command line out of process, with the installed
// scanner, and prints what it found. Exit status 0 when the module held plug-ins.
int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI framework;

    if (argc != 2)
    {
        std::cerr << "usage: telvor-consumer MODULE" << std::endl;
        return 2;
    }

    ScannerSession::Options options;
    options.executable = juce::File (TELVOR_SCANNER_EXECUTABLE);
    std::cout << "scanner: " << options.executable.getFullPathName() << std::endl;
    options.logDirectory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getNonexistentChildFile ("telvor-consumer-logs", {}, false);

    ScanResult result;

    {
        ScannerSession session (options);
        result = session.scan (juce::String::fromUTF8 (argv[1]));
    }

    options.logDirectory.deleteRecursively();

    for (const auto& plugin : result.plugins)
        std::cout << "plug-in: " << plugin.name << " | " << plugin.manufacturerName << std::endl;

    std::cout << "status: " << ScanResult::statusName (result.status) << ", " << result.plugins.size() << " plug-ins"
              << (result.reason.isNotEmpty() ? ", " + result.reason : juce::String()) << std::endl;

    return result.succeeded() ? 0 : 1;
}
