/*
 * Holds the state of a child process that several threads share: one lock guards its status,
 * captured output and flags, and changed wakes whoever waits. The end is recorded in two steps,
 * first the results and then, after the exit callback has returned, the finished flag that the
 * waiting methods look for.
 */
#include "ScannerProcess.h"

namespace telvor::detail
{

ScannerProcess::ScannerProcess() = default;

ScannerProcess::~ScannerProcess()
{
    kill();

    if (reader.joinable())
        reader.join();

    // Closed only after the join, so no handle goes away while the reader thread still runs.
    closeNativeHandles();
}

void ScannerProcess::finishReading (int exitStatus, int signalNumber)
{
    std::function<void()> callback;

    {
        const std::lock_guard<std::mutex> l (lock);
        output.finish();
        errors.finish();
        exitCode = exitStatus;
        terminationSignal = signalNumber;
        // Copied under the lock but called without it, so the callback can use the getters here,
        // which take the same non-recursive lock.
        callback = exitCallback;
    }

    // The callback runs before the end is announced: whoever waits for the end may then
    // destroy what the callback touches.
    if (callback)
        callback();

    const std::lock_guard<std::mutex> l (lock);
    finished = true;
    changed.notify_all();
}

bool ScannerProcess::isRunning() const
{
    const std::lock_guard<std::mutex> l (lock);
    return running;
}

bool ScannerProcess::waitForExit (int timeoutMs) const
{
    std::unique_lock<std::mutex> l (lock);

    // A process that never started has nothing to wait for (and no reader to announce an end).
    const auto ended = [this] { return finished || pid == 0; };

    // A negative time-out waits without limit; 0 just tests the current state.
    if (timeoutMs < 0)
    {
        changed.wait (l, ended);
        return true;
    }

    return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), ended);
}

int ScannerProcess::getExitCode() const
{
    const std::lock_guard<std::mutex> l (lock);
    return exitCode;
}

int ScannerProcess::getTerminationSignal() const
{
    const std::lock_guard<std::mutex> l (lock);
    return terminationSignal;
}

juce::String ScannerProcess::getBoundReached() const
{
    const std::lock_guard<std::mutex> l (lock);
    return boundReachedReason;
}

void ScannerProcess::boundReached (const juce::String& reason)
{
    {
        const std::lock_guard<std::mutex> l (lock);

        // The first reason stays: a later one, or one that comes when the process no longer runs,
        // is dropped and kills nothing.
        if (boundReachedReason.isNotEmpty() || ! running)
            return;

        boundReachedReason = reason;
    }

    kill();
}

juce::int64 ScannerProcess::getPeakMemoryBytes() const
{
    const std::lock_guard<std::mutex> l (lock);
    return peakMemory;
}

juce::StringArray ScannerProcess::getOutputLines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return output.getLines();
}

juce::StringArray ScannerProcess::getErrorLines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return errors.getLines();
}

bool ScannerProcess::waitForOutput (const std::function<bool (const juce::StringArray&)>& predicate, int timeoutMs) const
{
    std::unique_lock<std::mutex> l (lock);

    // The predicate runs with the lock held, so calling a getter of this object from it would
    // deadlock. The end of the process also stops the wait, hence the fresh test below decides the
    // result.
    changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return finished || predicate (output.getLines()); });
    return predicate (output.getLines());
}

} // namespace telvor::detail
