/*
 * Picks the newest regular log out of a folder's listing and turns its tail into lines, with
 * SafeFiles doing the bounded reading and OutputTail the splitting.
 */
#include "LeftBehindLog.h"

#include "OutputTail.h"
#include "SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor::detail
{

juce::File LeftBehindLog::find (const juce::File& scannerLogFolder)
{
    juce::File newest;
    juce::int64 newestTime = 0;

    for (const auto& name : SafeFiles::listFolder (scannerLogFolder, maxNamesLookedAt))
    {
        if (! name.startsWith (ScannerMessages::logFilePrefix) || ! name.endsWith (ScannerMessages::logFileExtension))
            continue;

        const auto file = scannerLogFolder.getChildFile (name);
        const auto entry = SafeFiles::describe (file, false);

        // The first match is taken whatever its time, so a log dated 1970 or earlier is still
        // found.
        if (entry.kind == SafeFiles::Entry::Kind::file && (newest == juce::File() || entry.modifiedNs > newestTime))
        {
            newest = file;
            newestTime = entry.modifiedNs;
        }
    }

    return newest;
}

juce::StringArray LeftBehindLog::readLastLines (const juce::File& log, int numLines)
{
    const auto tail = SafeFiles::readTail (log, maxBytesRead);

    // Split as the scanner's output is split; the first line may have been cut by the bound.
    OutputTail lines (maxBytesRead * 2);
    lines.append (static_cast<const char*> (tail.getData()), tail.getSize());
    lines.finish();

    auto result = lines.getLines();
    // Of 100 lines with numLines 20, the first 80 go; of 5 lines the count is -15 and nothing is
    // removed.
    result.removeRange (0, result.size() - numLines);
    return result;
}

} // namespace telvor::detail
