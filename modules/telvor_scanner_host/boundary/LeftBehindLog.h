#pragma once

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** The log that a scanner leaves behind when it dies, read back for the diagnosis. The log lies
    in the scanner's own temporary folder, where the plug-in that ran in it could have put
    anything in its place: a link (to /dev/zero, to a file of the user's), a FIFO, a file of
    gigabytes, bytes that are not text, a thousand other files.

    The bounds: at most 64 names in the folder are looked at; only a regular file whose name
    is a scanner log's (ScannerMessages::logFilePrefix) is read, opened without following a link
    and without blocking (SafeFiles); of the newest such file at most its last 64 KiB are read,
    and of those its last lines, as valid text.

    Stateless; any thread.
*/
struct LeftBehindLog
{
    static constexpr int maxNamesLookedAt = 64;
    static constexpr size_t maxBytesRead = 64 * 1024;

    /** The newest scanner log in the folder that is a regular file; an invalid File if none. */
    static juce::File find (const juce::File& scannerLogFolder);

    /** The last lines of a log (at most numLines), read within the bounds above. */
    static juce::StringArray readLastLines (const juce::File& log, int numLines);
};

} // namespace telvor::detail
