#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>
#include <thread>

/** The server end of a Windows named pipe that only the current user can open, carrying
    messages framed exactly as juce::InterprocessConnection frames them (a magic number, a
    length, the bytes), so that a juce::ChildProcessWorker at the other end takes it for the
    framework's own.

    The framework's pipe gets the system's default security, which lets every user (and the
    anonymous account) open it for reading: enough to take a scanner's place on its link, or
    to read the files it is asked to load. This one allows the current user alone, refuses
    network clients, and is the pipe's first and only instance, so nobody can have made it
    first.

    It offers the part of juce::InterprocessConnection's interface that the coordinator uses.
    Messages and the loss of the link are reported on the connection's own reading thread;
    sendMessage() may be called from any thread.
*/
class PrivatePipeConnection
{
public:
    PrivatePipeConnection (bool callbacksOnMessageThread, juce::uint32 magicMessageHeader);

    /** Closes the pipe. Derived classes must call disconnect() in their own destructors. */
    virtual ~PrivatePipeConnection();

    /** Creates the pipe and starts waiting for the client. False if the pipe could not be
        created, for example because a pipe of that name exists already.
    */
    bool createPipe (const juce::String& pipeName, int timeoutMs, bool mustNotExist);

    /** Sends one message, waiting up to the time-out for the client to connect and for the
        bytes to be written. Any thread.
    */
    bool sendMessage (const juce::MemoryBlock& message);

    /** True while a client is connected and the link has not broken. */
    bool isConnected() const;

    /** Stops the reading thread and closes the pipe. */
    void disconnect (int timeoutMs = -1, juce::InterprocessConnection::Notify notify = juce::InterprocessConnection::Notify::yes);

protected:
    /** Called on the reading thread when a client has connected. */
    virtual void connectionMade() = 0;

    /** Called on the reading thread when the link broke. */
    virtual void connectionLost() = 0;

    /** Called on the reading thread for every message. */
    virtual void messageReceived (const juce::MemoryBlock& message) = 0;

private:
    void run();
    bool readExactly (void* destination, size_t size);

    const juce::uint32 magicHeader;
    void* pipe = nullptr;
    void* cancelEvent = nullptr;
    void* connectedEvent = nullptr;
    int timeoutMs = 8000;
    std::thread reader;
    std::mutex writeLock;
    std::atomic<bool> connected { false }, lost { false }, notifyLoss { true };

    JUCE_DECLARE_NON_COPYABLE (PrivatePipeConnection)
};
