/*
 * Runs the framework's directory scanner once for each registered format over all the folders,
 * then waits for results still in the background and counts the list's entries by format. The
 * scanner has to be installed before the first directory scan, and the list has to be read after
 * the wait, or late entries would be absent from the counts.
 */
#include "ListScan.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <iostream>
#include <map>

int scanWithTheList (const juce::StringArray& folders)
{
    juce::AudioPluginFormatManager formats;
    juce::KnownPluginList knownPluginList;

    telvor::ScannedFormats::addTo (formats);
    auto& scanner = telvor::OutOfProcessPluginScanner::installIn (knownPluginList);

    for (int i = 0; i < formats.getNumFormats(); ++i)
    {
        auto& format = *formats.getFormat (i);
        juce::FileSearchPath path;

        for (const auto& folder : folders)
            path.add (juce::File (folder));

        juce::PluginDirectoryScanner directory (knownPluginList, format, path, true, juce::File());

        for (juce::String name; directory.scanNextFile (true, name);) {}
    }

    // What is still in hand when the list's scan ends reaches the list later, by messages.
    const auto deadline = juce::Time::getMillisecondCounter() + 120000;

    // Late results arrive as messages on this thread, so the wait runs the message loop in slices
    // of 50 ms; merely sleeping would keep them from the list.
    while (scanner.getNumScansInBackground() > 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    std::map<juce::String, int> perFormat;

    for (const auto& type : knownPluginList.getTypes())
        ++perFormat[type.pluginFormatName];

    for (const auto& [format, count] : perFormat)
        std::cout << format << ": " << count << std::endl;

    const auto listed = knownPluginList.getNumTypes();
    const auto blacklisted = knownPluginList.getBlacklistedFiles().size();
    std::cout << "listed " << listed << ", blacklisted " << blacklisted << std::endl;

    for (const auto& file : knownPluginList.getBlacklistedFiles())
        std::cout << "blacklisted: " << telvor::DisplayText::safePath (file) << std::endl;

    return listed > 0 && blacklisted == 0 ? 0 : 1;
}
