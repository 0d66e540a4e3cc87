#include "log/ScannerLog.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <iostream>
#include <mutex>

namespace
{
    juce::File logFile;
    std::unique_ptr<juce::FileOutputStream> logStream;
    std::mutex logLock;

    constexpr size_t logBufferSize = 0x8000;
}

juce::String scannerLogFileName (juce::int64 number)
{
    return telvor::ScannerMessages::logFilePrefix + juce::String (number) + telvor::ScannerMessages::logFileExtension;
}

void openScannerLog()
{
    const auto fileName = scannerLogFileName (juce::Random::getSystemRandom().nextInt64());

    const std::lock_guard<std::mutex> lock (logLock);
    logFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (fileName);
    logStream = logFile.createOutputStream (logBufferSize);
}

void scannerLog (const std::string& text)
{
    const std::lock_guard<std::mutex> lock (logLock);

    if (logStream != nullptr)
    {
        // Each line goes to disk before we return: if a plug-in takes the process down in
        // the next instruction, the log still shows the last thing we were doing.
        logStream->write (text.data(), text.size());
        logStream->writeByte ('\n');
        logStream->flush();
    }

    std::cout << text << std::endl;
}

void closeScannerLog()
{
    const std::lock_guard<std::mutex> lock (logLock);
    logStream.reset();

    if (logFile.existsAsFile())
        logFile.deleteFile();
}
