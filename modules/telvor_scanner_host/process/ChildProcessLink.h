#pragma once

#include "PrivatePipeConnection.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>

namespace telvor::detail
{

/** The coordinator's side of JUCE's child-process link, spoken byte for byte as the framework's
    ChildProcessCoordinator speaks it: the same message header, the same 8-byte start, stop and
    ping messages, and the same keep-alive rule. It is built on a pipe of our own
    (PrivatePipeConnection), which only the current user can open and which checks every
    header before it trusts it, so that its owner also keeps the worker's process in its own
    hands.

    Messages arrive on the connection's reading thread; send() may be called from any thread.
*/
class ChildProcessLink  : private PrivatePipeConnection,
                          private juce::Thread
{
public:
    static constexpr int defaultTimeoutMs = 8000;

    /** Receives what arrives on the link. Called on the link's own threads. */
    struct Listener
    {
        virtual ~Listener() = default;

        /** A message from the worker, its keep-alive pings included. */
        virtual void linkMessageReceived (const juce::MemoryBlock& message) = 0;

        /** The worker sent something that is not a message (the reason in words); nothing more
            is read from it, and linkEnded() follows.
        */
        virtual void linkRefused (const juce::String& reason) = 0;

        /** The pipe broke or the worker fell silent for the link time-out. */
        virtual void linkLost() = 0;

        /** Nothing more will arrive: every message that the worker wrote has been passed on. */
        virtual void linkEnded() = 0;
    };

    /** Creates an unconnected link; timeoutMs <= 0 selects the framework's default. */
    ChildProcessLink (Listener& listener, int timeoutMs);

    /** Closes the link without a word to the worker. */
    ~ChildProcessLink() override;

    /** Creates the named pipe that the worker will join; the name must not exist yet. Fails,
        saying why, when it cannot be made or no thread can be started to read it. Call before
        starting the worker.
    */
    juce::Result createPipe (const juce::String& pipeName);

    /** Sends the start message (waiting up to the time-out for the worker to open its end)
        and starts the keep-alive pings; the result says which failed. Any thread.
    */
    juce::Result start();

    /** Sends one message, waiting at most timeoutMs (< 0: the link's time-out) for room in
        the pipe; false when it could not be written whole in time. Any thread.
    */
    bool send (const juce::MemoryBlock& message, int timeoutMs = -1);

    /** How long a ping may wait for room in the pipe. A worker reads its pipe all the time,
        so a ping that finds it full for this long finds a worker that stopped reading; and a
        request never waits longer than this for a ping.
    */
    static constexpr int pingTimeoutMs = 100;

    /** The longest message accepted from the worker from now on. Any thread. */
    void setMaximumMessageSize (size_t bytes);

    /** Sends the framework's stop request and closes the link. Any thread but the link's. */
    void stop();

    /** Closes the link without a word, as a coordinator that vanishes would. */
    void close();

    /** Call once the worker's process has ended: makes sure that linkEnded() follows the last
        message the worker wrote, even if something it started holds the pipe open. False when
        that cannot be expected (the link is closed). Any thread but the link's.
    */
    bool markWorkerEnded();

    /** Stops or resumes the keep-alive pings while keeping the pipe open, as a coordinator
        that hangs would. Any thread.
    */
    void setPinging (bool shouldPing);

private:
    void messageReceived (const juce::MemoryBlock& message) override;
    void messageRefused (const juce::String& reason) override;
    void connectionEnded() override;
    void run() override;
    void reportLost();
    void resetCountdown();

    Listener& listener;
    const int timeoutMs;
    std::mutex sendLock;
    std::atomic<int> countdown { 0 };
    std::atomic<bool> pinging { true }, lostReported { false };

    JUCE_DECLARE_NON_COPYABLE (ChildProcessLink)
};

} // namespace telvor::detail
