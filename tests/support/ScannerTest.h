#pragma once

#include "ScannerCoordinatorTestSeam.h"
#include "TemporaryDirectory.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>
#include <telvor_scanner_host/process/ScannerProcess.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

/** A test fixture that starts scanners whose logs go to a private directory. On the test's
    thread.
*/
class ScannerTest  : public testing::Test
{
protected:
    telvor::detail::ScannerCoordinator::Options options() const;

    /** Starts a linked scanner and waits until it has taken the start message and logged
        that it is ready.
    */
    std::unique_ptr<telvor::detail::ScannerCoordinator> launchLinked (telvor::detail::ScannerCoordinator::Options opts,
                                                                      const Seam::Faults& faults = {});
    std::unique_ptr<telvor::detail::ScannerCoordinator> launchLinked()    { return launchLinked (options()); }

    /** Sends QUIT and waits for the scanner to end; expects exit status 0. */
    void quitAndWait (telvor::detail::ScannerCoordinator& coordinator);

    TemporaryDirectory logDirectory;
};

/** One message from the scanner, as the coordinator decodes it. */
using Reply = telvor::detail::ScannerReply;

/** Expects the eight fields that the link carries to be equal. */
void expectSameLinkFields (const juce::PluginDescription& actual, const juce::PluginDescription& expected);

/** Reads replies up to and including the next DONE; stops early if nothing comes in time. */
std::vector<Reply> readUntilDone (telvor::detail::ScannerCoordinator& coordinator, int timeoutMs = 20000);

/** The lines that the scanner wrote to standard output that came from its log. */
juce::StringArray scannerLines (const telvor::detail::ScannerProcess& process);

/** True if the process ended because ScannerProcess::kill() killed it. */
bool endedByKill (const telvor::detail::ScannerProcess& process);

/** True if the process ended in a crash (an invalid memory access). */
bool endedByCrash (const telvor::detail::ScannerProcess& process);

#if ! JUCE_WINDOWS
/** The id of the program that a ScannerProcess runs (it runs under a reaper of ours), as this
    process sees it.
*/
int scannerPidOf (const telvor::detail::ScannerProcess& process);
#endif

/** Waits until the scanner has logged a line with the given text. */
bool waitForLine (const telvor::detail::ScannerProcess& process, const juce::String& text, int timeoutMs = 10000);

/** Waits until a scanner whose log lies somewhere under the directory (as a session's scanners'
    do, each in a folder of its own) has logged a line with the given text.
*/
bool waitForLoggedLine (const juce::File& logDirectory, const juce::String& text, int timeoutMs = 10000);

/** Waits until the scanner's log lines end with the given lines. */
bool waitForLastLines (const telvor::detail::ScannerProcess& process, const juce::StringArray& lastLines, int timeoutMs = 10000);

/** Runs the message loop until done() is true, or timeoutMs has passed; returns done(). On the
    message thread.
*/
bool runMessagesUntil (const std::function<bool()>& done, int timeoutMs);
