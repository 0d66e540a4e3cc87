#include "ScannerOptions.h"

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace telvor
{

juce::File ScannerOptions::defaultExecutable()
{
   #if JUCE_WINDOWS
    const auto name = "telvor-plugin-scanner.exe";
   #else
    const auto name = "telvor-plugin-scanner";
   #endif

    // The process's own executable, as the system knows it: the framework's currentExecutableFile
    // names a program started through PATH by its bare name in the current folder, where no
    // scanner lies.
    return juce::File::getSpecialLocation (juce::File::hostApplicationPath).getSiblingFile (name);
}

juce::File ScannerOptions::logDirectoryBeside (const juce::File& cacheFile) const
{
    if (logDirectory != juce::File())
        return logDirectory;

    return cacheFile != juce::File() ? cacheFile.getSiblingFile ("scanner-logs") : defaultLogDirectory();
}

ScannerOptions ScannerOptions::withLogDirectoryBeside (const juce::File& cacheFile) const
{
    auto decided = *this;
    decided.logDirectory = logDirectoryBeside (cacheFile);
    return decided;
}

juce::File ScannerOptions::defaultLogDirectory()
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);

   #if JUCE_WINDOWS
    return temp.getChildFile ("telvor-scanner-logs");
   #else
    return temp.getChildFile ("telvor-scanner-logs-" + juce::String ((int) geteuid()));
   #endif
}

} // namespace telvor
