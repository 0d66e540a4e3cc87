#include "ChildProcessLink.h"

namespace telvor::detail
{

namespace
{
    juce::MemoryBlock control (const char* message)
    {
        return { message, (size_t) ScannerMessages::linkControlMessageSize };
    }
}

ChildProcessLink::ChildProcessLink (Listener& l, int timeout)
    : PrivatePipeConnection (ScannerMessages::linkMagicHeader),
      Thread ("Scanner link ping"),
      listener (l),
      timeoutMs (timeout > 0 ? timeout : defaultTimeoutMs)
{
    resetCountdown();
}

void ChildProcessLink::resetCountdown()
{
    countdown = timeoutMs / 1000 + 1;
}

ChildProcessLink::~ChildProcessLink()
{
    close();
}

juce::Result ChildProcessLink::createPipe (const juce::String& name)
{
    return PrivatePipeConnection::createPipe (name, timeoutMs);
}

juce::Result ChildProcessLink::start()
{
    if (! send (control (ScannerMessages::linkStartMessage)))
        return juce::Result::fail ("did not join its link");

    // Without pings the worker would give the link up after its time-out.
    if (! startThread (Priority::low))
        return juce::Result::fail ("was linked, but no thread could be started to keep its link alive");

    return juce::Result::ok();
}

bool ChildProcessLink::send (const juce::MemoryBlock& message, int sendTimeoutMs)
{
    // The pings go out from their own thread; a lock keeps a large message and a ping from
    // being interleaved on the pipe.
    const std::lock_guard<std::mutex> lock (sendLock);
    return sendMessage (message, sendTimeoutMs);
}

void ChildProcessLink::setMaximumMessageSize (size_t bytes)
{
    PrivatePipeConnection::setMaximumMessageSize (bytes);
}

void ChildProcessLink::stop()
{
    if (isConnected())
        send (control (ScannerMessages::linkStopMessage));

    close();
}

void ChildProcessLink::close()
{
    lostReported = true;
    signalThreadShouldExit();
    notify();

    // The pipe goes first, so that a ping still being written fails instead of holding the
    // ping thread; then the thread is waited for, never killed in the middle of a write.
    disconnect();
    stopThread (-1);
}

void ChildProcessLink::setPinging (bool shouldPing)
{
    pinging = shouldPing;
}

bool ChildProcessLink::markWorkerEnded()
{
    return finishReading();
}

void ChildProcessLink::messageReceived (const juce::MemoryBlock& message)
{
    // Anything from the worker shows that it is there; what it is, pings included, is for the
    // listener to check.
    resetCountdown();
    listener.linkMessageReceived (message);
}

void ChildProcessLink::messageRefused (const juce::String& reason)
{
    listener.linkRefused (reason);
    listener.linkEnded();
    reportLost();
}

void ChildProcessLink::connectionEnded()
{
    listener.linkEnded();
    reportLost();
}

void ChildProcessLink::run()
{
    while (! threadShouldExit())
    {
        if (pinging && (--countdown <= 0 || ! send (control (ScannerMessages::linkPingMessage), pingTimeoutMs)))
        {
            reportLost();
            return;
        }

        wait (1000);
    }
}

void ChildProcessLink::reportLost()
{
    if (! lostReported.exchange (true))
        listener.linkLost();
}

} // namespace telvor::detail
