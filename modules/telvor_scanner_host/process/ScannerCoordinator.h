#pragma once

#include "ChildProcessLink.h"
#include "ScannerProcess.h"
#include "../boundary/ScannerReplyChecker.h"

#include <atomic>
#include <deque>
#include <optional>

namespace telvor::detail
{

/** Starts one scanner process and speaks to it as its coordinator: it creates the link's pipe
    (on Linux in a directory that only the current user can reach, on Windows under a name
    nobody can guess), starts the scanner with the link argument, sends requests, and queues
    the messages that the scanner sends back.

    Every message from the scanner is checked against the requests sent, and decoded, before it
    is queued (ScannerReplyChecker states the rules and bounds). The first one that breaks them
    is a violation: the scanner is killed at once, nothing more it sent is handed out, and
    getViolation() says what it did.

    It owns the scanner's process: it can kill a scanner that hangs, knows when one has died
    and with which status, and never leaves one behind.

    Every method may be called from any thread; messages are queued on the link's thread.
*/
class ScannerCoordinator  : private ChildProcessLink::Listener
{
public:
    struct Options
    {
        /** The scanner executable. */
        juce::File executable;

        /** Linux: the scanner executable that holds the scanner as its reaper (ScannerReaper);
            by default the scanner executable itself.
        */
        juce::File reaper;

        /** Where the scanner writes its log (its temporary directory); empty keeps ours. */
        juce::File logDirectory;

        /** The link's time-out; <= 0 selects the framework's default. */
        int linkTimeoutMs = 0;

        /** What the scanner may take of the machine. */
        ScannerLimits limits;

        /** Variables to set (or, with an empty value, remove) in the scanner's environment,
            applied after logDirectory. On Linux the scanner's GLIBC_TUNABLES is this
            process's own with glibc.malloc.hugetlb=1 added (a heap on transparent huge
            pages), unless this process's value names that tunable already; an entry here
            replaces the whole variable.
        */
        std::map<juce::String, juce::String> environment;
    };

    ScannerCoordinator();

    /** Kills the scanner if it still runs, and removes the link's private directory. */
    ~ScannerCoordinator() override;

    /** The command-line argument that links a scanner to the pipe of the given name. */
    static juce::String linkArgument (const juce::String& pipeName);

    /** Starts the scanner and links to it (sending the framework's start message). On
        failure the result says what failed and why (the pipe could not be made, the scanner
        could not be started, or it never joined the pipe); the process, if any, is then
        still there to be inspected.
    */
    juce::Result launch (const Options& options);

    /** Starts the scanner executable, without a link, as the probe that finds out why a
        module's library does not load (LibraryProbe), held and bounded as a scanner is; its
        report is in the process's output once it has ended.
    */
    juce::Result launchLibraryProbe (const Options& options, const juce::String& module);

    /** Sends a message, waiting at most timeoutMs (< 0: the link's time-out) for room in the
        pipe, which a scanner could fill; false when it could not be written whole in time. An
        SCNO request awaits its answer from now on.
    */
    bool send (const juce::MemoryBlock& message, int timeoutMs = -1);

    /** Sends QUIT. */
    bool sendQuit();

    /** Sends an SCNO request, as send() does. */
    bool sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier, int timeoutMs = -1);

    /** Sends the framework's stop request and closes the link. */
    void stopLink();

    /** Waits for the next reply from the scanner, checked and decoded (pings are not handed
        out). Empty when the time-out passed, when the scanner has ended (or the link was lost)
        and every reply it sent has been taken, or once the scanner has broken the rules.
    */
    std::optional<ScannerReply> waitForReply (int timeoutMs);

    /** True once the link has been reported lost. */
    bool isLinkLost() const;

    /** What the scanner did that broke the rules, in words ("it sent ..."); empty if it has
        not. A scanner that did has been killed.
    */
    juce::String getViolation() const;

    /** The scanner's process. */
    ScannerProcess& getProcess() noexcept       { return process; }

    /** The name of the link's pipe, as the scanner is given it. */
    juce::String getPipeName() const            { return pipeName; }

private:
    // Faults that only the tests inject: arguments around the link argument, closed standard
    // streams, a start without a link, a coordinator that hangs or vanishes, a link that
    // passes messages on late.
    friend struct ScannerCoordinatorTestSeam;

    struct Faults
    {
        juce::StringArray argumentsBefore, argumentsAfter;
        bool closeStandardStreams = false;
        int messageDelayMs = 0;
    };

    juce::Result launchUnlinked (const Options& options, const juce::StringArray& arguments);
    void closeLink();
    void stopPinging();

    void linkMessageReceived (const juce::MemoryBlock& message) override;
    void linkRefused (const juce::String& reason) override;
    void linkLost() override;
    void linkEnded() override;
    void processEnded();
    void violated (const juce::String& reason);
    juce::Result createPipeName();
    void pipeEndOpened (int end);
    void removePipeDirectory();
    ScannerProcess::Options processOptions (const Options& options, const juce::StringArray& arguments) const;

    ScannerProcess process;
    std::unique_ptr<ChildProcessLink> link;
    juce::File pipeDirectory;
    static constexpr int ownWritingEnd = 1, scannersWritingEnd = 2;
    std::atomic<int> pipeEndsOpen { 0 };
    std::atomic<bool> heardFromScanner { false }, pipeDirectoryRemoved { false };
    juce::String pipeName;
    Faults faults;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<ScannerReply> replies;
    ScannerReplyChecker checker;
    juce::String violation;
    bool linkWasLost = false, processHasEnded = false, linkHasEnded = false, endExpected = false;

    JUCE_DECLARE_NON_COPYABLE (ScannerCoordinator)
};

} // namespace telvor::detail
