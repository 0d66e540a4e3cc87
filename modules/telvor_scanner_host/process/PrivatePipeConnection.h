#pragma once

#include "../boundary/LinkFrameReader.h"

#include <memory>

namespace telvor::detail
{

/** The creating end of the named pipe that a juce::ChildProcessWorker joins, carrying messages
    framed exactly as juce::InterprocessConnection frames them, so that the worker takes it for
    the framework's own; only the current user can open it.

    It is our own and not the framework's because the other end runs plug-in code, and the
    framework's reader trusts what it reads: it sets aside as many bytes as a header claims,
    and ends its thread without a word at a header it does not know. Here every header is
    checked first (LinkFrameReader), a refused one is reported, and nothing else is read.

    - On Linux: two FIFOs, NAME_in (read here) and NAME_out (written here), as the framework
      names them. Only this side opens NAME_in for reading, so the pipe reports its end as
      soon as every process that could write to it has closed it.
    - On Windows: one duplex pipe, the name's first and only instance, open to the current
      user alone and refused to network clients; the framework's own pipe would let every
      user open it.

    Messages, a refusal and the end of the link are reported on the connection's own reading
    thread, one at a time; sendMessage() may be called from any thread.
*/
class PrivatePipeConnection
{
public:
    explicit PrivatePipeConnection (juce::uint32 magicMessageHeader);

    /** Derived classes must call disconnect() in their own destructors. */
    virtual ~PrivatePipeConnection();

    /** Creates the pipe, which must not exist yet, and starts reading it. timeoutMs bounds
        each wait of sendMessage(). Fails, saying why, when the pipe could not be created or no
        thread could be started to read it.
    */
    juce::Result createPipe (const juce::String& pipeName, int timeoutMs);

    /** Sends one message, waiting up to the time-out given (at most the pipe's own; < 0 for
        the pipe's own) for the other end to open the pipe and for the bytes to be written;
        false if they could not all be written. Any thread.
    */
    bool sendMessage (const juce::MemoryBlock& message, int timeoutMs = -1);

    /** True while the pipe is open and has neither ended nor been refused. Any thread. */
    bool isConnected() const;

    /** The longest message accepted from the other end from now on. Any thread. */
    void setMaximumMessageSize (size_t bytes);

    /** Call once the process at the other end has ended: whatever it wrote that is still
        unread is passed on, and then the end is reported, even if something it started still
        holds the pipe open. False when no end can be expected (the pipe is not open). Any
        thread but the reading one.
    */
    bool finishReading();

    /** Stops the reading thread without reporting anything, and closes the pipe. Any thread
        but the reading one.
    */
    void disconnect();

protected:
    /** A message from the other end. Reading thread. */
    virtual void messageReceived (const juce::MemoryBlock& message) = 0;

    /** The other end sent something that is not a message of ours (the reason in words);
        nothing more is read. Reading thread.
    */
    virtual void messageRefused (const juce::String& reason) = 0;

    /** Nothing more will arrive: the pipe ended or broke, or finishReading() was called.
        Reading thread.
    */
    virtual void connectionEnded() = 0;

private:
    struct Native;
    std::unique_ptr<Native> native;

    JUCE_DECLARE_NON_COPYABLE (PrivatePipeConnection)
};

} // namespace telvor::detail
