#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>

#if JUCE_WINDOWS
 #include "native/PrivatePipeConnection_windows.h"
#endif

/** The coordinator's side of JUCE's child-process link, spoken byte for byte as the framework's
    ChildProcessCoordinator speaks it: the same message header, the same 8-byte start, stop and
    ping messages, and the same keep-alive rule. It is built on InterprocessConnection directly
    so that its owner keeps the worker's process in its own hands; on Windows it is built on a
    pipe of our own that only the current user can open, framed the same way.

    Messages arrive on the connection's reading thread; send() may be called from any thread.
*/
#if JUCE_WINDOWS
 using ChildProcessLinkConnection = PrivatePipeConnection;
#else
 using ChildProcessLinkConnection = juce::InterprocessConnection;
#endif

class ChildProcessLink  : private ChildProcessLinkConnection,
                          private juce::Thread
{
public:
    static constexpr juce::uint32 magicHeader = 0x712baf04;
    static constexpr int defaultTimeoutMs = 8000;
    static constexpr int controlMessageSize = 8;
    static constexpr const char* startMessage = "__ipc_st";
    static constexpr const char* stopMessage  = "__ipc_k_";
    static constexpr const char* pingMessage  = "__ipc_p_";

    /** Written by this side into the pipe that it reads, behind the worker's last message;
        never sent to the worker.
    */
    static constexpr const char* endMark      = "__tv_end";

    /** Receives what arrives on the link. Called on the link's own threads. */
    struct Listener
    {
        virtual ~Listener() = default;

        /** A message from the worker that is not one of the link's control messages. */
        virtual void linkMessageReceived (const juce::MemoryBlock& message) = 0;

        /** The pipe broke or the worker fell silent for the link time-out. */
        virtual void linkLost() = 0;

        /** Nothing more will arrive: every message that the worker wrote has been passed on. */
        virtual void linkEnded() = 0;
    };

    /** Creates an unconnected link; timeoutMs <= 0 selects the framework's default. */
    ChildProcessLink (Listener& listener, int timeoutMs);

    /** Closes the link without a word to the worker. */
    ~ChildProcessLink() override;

    /** Creates the named pipe that the worker will join; the name must not exist yet.
        Call before starting the worker.
    */
    bool createPipe (const juce::String& pipeName);

    /** Sends the start message (waiting up to the time-out for the worker to open its end)
        and starts the keep-alive pings. Any thread.
    */
    bool start();

    /** Sends one message; false when it could not be written whole. Any thread. */
    bool send (const juce::MemoryBlock& message);

    /** Sends the framework's stop request and closes the link. Any thread but the link's. */
    void stop();

    /** Closes the link without a word, as a coordinator that vanishes would. */
    void close();

    /** Call once the worker's process has ended: makes sure that linkEnded() follows the last
        message the worker wrote. False when that cannot be expected (the link is closed, or
        the end could not be marked). Any thread but the link's.
    */
    bool markWorkerEnded();

    /** Stops or resumes the keep-alive pings while keeping the pipe open, as a coordinator
        that hangs would. Any thread.
    */
    void setPinging (bool shouldPing);

private:
    void connectionMade() override;
    void connectionLost() override;
    void messageReceived (const juce::MemoryBlock& message) override;
    void run() override;
    void reportLost();
    void resetCountdown();

    static constexpr int markWriteTimeoutMs = 1000;

    Listener& listener;
    const int timeoutMs;
    juce::String pipeName;
    std::mutex sendLock;
    std::atomic<int> countdown { 0 };
    std::atomic<bool> pinging { true }, lostReported { false }, endMarkWritten { false };

    JUCE_DECLARE_NON_COPYABLE (ChildProcessLink)
};
