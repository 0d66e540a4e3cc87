/*
 * Starts scanners for tests, waits for what they report and tells how they ended. A launch goes
 * through the test seam, which can inject faults, and is complete once both ready lines have
 * appeared in the process's output. The waits watch either that output, the log files on disk or
 * the message loop, and give up after their time-out with false, so the caller has to check the
 * result.
 */
#include "ScannerTest.h"
#include "LogLines.h"
#include "TestFiles.h"

#include <csignal>

using namespace telvor;
using namespace telvor::detail;

bool endedByKill (const ScannerProcess& process)
{
   #if JUCE_WINDOWS
    // ScannerProcess::kill() ends the job, and with it the process, with exit code 1.
    return process.getExitCode() == 1 && ! process.isRunning();
   #else
    return process.getTerminationSignal() == SIGKILL;
   #endif
}

bool endedByCrash (const ScannerProcess& process)
{
   #if JUCE_WINDOWS
    // This is the status Windows gives a process that ended on an access violation, the
    // counterpart of SIGSEGV below.
    return (juce::uint32) process.getExitCode() == 0xC0000005;
   #else
    return process.getTerminationSignal() == SIGSEGV;
   #endif
}

void expectSameLinkFields (const juce::PluginDescription& actual, const juce::PluginDescription& expected)
{
    EXPECT_EQ (actual.name, expected.name);
    EXPECT_EQ (actual.pluginFormatName, expected.pluginFormatName);
    EXPECT_EQ (actual.manufacturerName, expected.manufacturerName);
    EXPECT_EQ (actual.version, expected.version);
    EXPECT_EQ (actual.fileOrIdentifier, expected.fileOrIdentifier);
    EXPECT_EQ (actual.uniqueId, expected.uniqueId);
    EXPECT_EQ (actual.isInstrument, expected.isInstrument);
    EXPECT_EQ (actual.category, expected.category);
}

std::vector<Reply> readUntilDone (ScannerCoordinator& coordinator, int timeoutMs)
{
    std::vector<Reply> replies;

    // The time-out applies to each reply anew, not to the whole reading: three replies may take
    // almost three times as long.
    while (auto reply = coordinator.waitForReply (timeoutMs))
    {
        replies.push_back (*reply);

        // DONE is kept as the last element, so a caller can tell a finished reading from one that
        // ran out of time.
        if (replies.back().type == ScannerMessages::doneType)
            break;
    }

    return replies;
}

juce::StringArray scannerLines (const ScannerProcess& process)
{
    juce::StringArray lines;

    // The prefix marks the log's lines and stays on them; anything else in the output is dropped.
    for (const auto& line : process.getOutputLines())
        if (line.startsWith ("[Scanner] "))
            lines.add (line);

    return lines;
}

ScannerCoordinator::Options ScannerTest::options() const
{
    ScannerCoordinator::Options opts;
    opts.executable = scannerExecutable();
    opts.logDirectory = logDirectory.get();
    return opts;
}

std::unique_ptr<ScannerCoordinator> ScannerTest::launchLinked (ScannerCoordinator::Options opts, const Seam::Faults& faults)
{
    auto coordinator = std::make_unique<ScannerCoordinator>();
    const auto launched = Seam::launch (*coordinator, opts, faults);
    // A failed launch is only recorded, since ASSERT cannot be used in a function that returns a
    // value; the caller gets the coordinator either way.
    EXPECT_TRUE (launched.wasOk()) << launched.getErrorMessage();
    // The two lines may come in either order: the link thread takes the start message while
    // the message thread is still finishing its start.
    EXPECT_TRUE (waitForLine (coordinator->getProcess(), "[Scanner] Connected to main application"));
    EXPECT_TRUE (waitForLine (coordinator->getProcess(), "[Scanner] Initialized successfully, waiting for commands"));
    return coordinator;
}

void ScannerTest::quitAndWait (ScannerCoordinator& coordinator)
{
    EXPECT_TRUE (coordinator.sendQuit());
    // The exit has to be waited for before the exit code below means anything.
    EXPECT_TRUE (coordinator.getProcess().waitForExit (10000));
    EXPECT_EQ (coordinator.getProcess().getExitCode(), 0);
}

bool waitForLine (const ScannerProcess& process, const juce::String& text, int timeoutMs)
{
    return process.waitForOutput ([&] (const juce::StringArray& lines) { return lines.contains (text); }, timeoutMs);
}

bool waitForLoggedLine (const juce::File& logDirectory, const juce::String& text, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    do
    {
        // The folder is listed again in each round, so a log created during the wait is found too.
        // The first round runs whatever the time-out.
        for (const auto& log : logDirectory.findChildFiles (juce::File::findFiles, true, "telvor_scanner_*.log"))
            if (readLogLines (log).contains (text))
                return true;

        juce::Thread::sleep (20);
    }
    while (juce::Time::getMillisecondCounter() < deadline);

    return false;
}

bool runMessagesUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // Messages are delivered in slices of 20 ms, with done() asked between them; sleeping instead
    // would hold back the very messages that may make it true.
    while (! done() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    // Asking once more lets a condition met in the last slice count, so done() must bear being
    // called again after it was true.
    return done();
}

bool waitForLastLines (const ScannerProcess& process, const juce::StringArray& lastLines, int timeoutMs)
{
    return process.waitForOutput ([&] (const juce::StringArray& lines)
    {
        // With fewer lines than wanted, the index below would start under zero.
        if (lines.size() < lastLines.size())
            return false;

        // With five lines and two wanted, indices 3 and 4 are compared with 0 and 1.
        for (int i = 0; i < lastLines.size(); ++i)
            if (lines[lines.size() - lastLines.size() + i] != lastLines[i])
                return false;

        return true;
    }, timeoutMs);
}

#if ! JUCE_WINDOWS
int scannerPidOf (const ScannerProcess& process)
{
    // The system lists a process's children by the ids this process knows them by, namespace
    // or not.
    const auto pid = juce::String (process.getPid());
    // The file lists the children of the process's main thread, separated by blanks. The first id
    // is taken; an empty or missing file gives 0.
    return juce::File ("/proc/" + pid + "/task/" + pid + "/children").loadFileAsString().trim().getIntValue();
}
#endif
