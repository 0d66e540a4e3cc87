#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** The log file's name for a given random number: "telvor_scanner_" + number + ".log". */
juce::String scannerLogFileName (juce::int64 number);

/** Opens the process's log file: "telvor_scanner_" + a random signed 64-bit number + ".log"
    in the temporary directory, appending, with a 32768-byte buffer. When the file cannot be
    opened the scanner logs to standard output only.

    Call it once on the message thread, before any other thread can log.
*/
void openScannerLog();

/** Writes one line to the log file (flushed to disk before returning) and to standard output.

    Safe to call from any thread: lines are written whole, one at a time, so lines logged by
    the link thread and the message thread never interleave.
*/
void scannerLog (const std::string& text);

/** Closes the log file and deletes it.

    Call it on the message thread once no other thread can log any more.
*/
void closeScannerLog();
