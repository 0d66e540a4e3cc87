#include "ListCancel.h"
#include "ListScan.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <iostream>

// A host's own names, as a host may well have: what the modules bring lives in namespace
// telvor, and must not clash with these.
struct ScanJob      { int jobOfTheHost = 1; };
struct ScanResult   { int resultOfTheHost = 2; };
struct ScanReport   {};
struct ModuleInfo   {};

// Scans the plug-in module named on the command line out of process, with the installed
// scanner, and prints what it found. Exit status 0 when the module held plug-ins.
// With --cancel-list-scan, cancels a scan of the modules in the framework's plug-in list
// instead (ListCancel.h); with --list-scan, scans folders through the framework's plug-in list
// (ListScan.h).
int main (int argc, char* argv[])
{
    if (argc >= 4 && juce::String (argv[1]) == "--cancel-list-scan")
    {
        juce::StringArray modules;

        for (int i = 3; i < argc; ++i)
            modules.add (juce::String::fromUTF8 (argv[i]));

        std::cout << "built with: " << juce::SystemStats::getJUCEVersion() << std::endl;
        return cancelListScan (modules, juce::String (argv[2]).getIntValue(), juce::File (TELVOR_SCANNER_EXECUTABLE), argc, argv);
    }

    juce::ScopedJuceInitialiser_GUI framework;

    if (argc >= 3 && juce::String (argv[1]) == "--list-scan")
    {
        juce::StringArray folders;

        for (int i = 2; i < argc; ++i)
            folders.add (juce::String::fromUTF8 (argv[i]));

        std::cout << "built with: " << juce::SystemStats::getJUCEVersion() << std::endl;
        std::cout << "scanner beside the host: " << (telvor::ScannerOptions::defaultExecutable().existsAsFile() ? "yes" : "no") << std::endl;
        return scanWithTheList (folders);
    }

    if (argc != 2)
    {
        std::cerr << "usage: telvor-consumer MODULE | telvor-consumer --cancel-list-scan THREADS MODULE... | telvor-consumer --list-scan FOLDER..." << std::endl;
        return 2;
    }

    std::cout << "built with: " << juce::SystemStats::getJUCEVersion() << std::endl;

    telvor::ScanJob::Options options;
    options.scanners.executable = juce::File (TELVOR_SCANNER_EXECUTABLE);
    std::cout << "scanner: " << options.scanners.executable.getFullPathName() << std::endl;
    std::cout << "scanner beside the host: " << (telvor::ScannerOptions::defaultExecutable().existsAsFile() ? "yes" : "no") << std::endl;
    options.scanners.logDirectory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                        .getNonexistentChildFile ("telvor-consumer-logs", {}, false);

    const auto outcome = telvor::ScanJob (options).run ({ juce::String::fromUTF8 (argv[1]) });
    options.scanners.logDirectory.deleteRecursively();

    for (const auto& problem : outcome.problems)
        std::cerr << problem << std::endl;

    if (outcome.results.size() != 1)
        return 1;

    const auto& result = outcome.results.front();

    for (const auto& plugin : result.plugins)
        std::cout << "plug-in: " << plugin.name << " | " << plugin.manufacturerName << std::endl;

    std::cout << "status: " << telvor::ScanResult::statusName (result.status) << ", " << result.plugins.size() << " plug-ins"
              << (result.reason.isNotEmpty() ? ", " + result.reason : juce::String()) << std::endl;

    // The host's own types are still its own.
    static_assert (sizeof (ScanJob) == sizeof (int) && sizeof (ScanResult) == sizeof (int));
    std::cout << "the host's own ScanJob and ScanResult: " << ScanJob().jobOfTheHost << " " << ScanResult().resultOfTheHost << std::endl;

    return result.succeeded() ? 0 : 1;
}
