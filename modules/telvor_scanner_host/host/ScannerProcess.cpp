#include "ScannerProcess.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

ScannerProcess::ScannerProcess() = default;

ScannerProcess::~ScannerProcess()
{
    kill();

    if (reader.joinable())
        reader.join();

    closeNativeHandles();
}

void ScannerProcess::finishReading (int exitStatus, int signalNumber)
{
    std::function<void()> callback;

    {
        const std::lock_guard<std::mutex> l (lock);

        for (auto* pending : { &pendingOutput, &pendingError })
        {
            if (! pending->empty())
            {
                (pending == &pendingOutput ? outputLines : errorLines).add (Utf8Text::fromBytes (pending->data(), pending->size()));
                pending->clear();
            }
        }

        exitCode = exitStatus;
        terminationSignal = signalNumber;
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

void ScannerProcess::addText (std::string& pending, juce::StringArray& lines, const char* data, size_t size)
{
    // Lines are split as bytes and only whole lines become text: a child may write anything,
    // and a multi-byte character may be cut between two reads.
    pending.append (data, size);

    for (auto newline = pending.find ('\n'); newline != std::string::npos; newline = pending.find ('\n'))
    {
        auto length = newline;

        if (length > 0 && pending[length - 1] == '\r')
            --length;

        lines.add (Utf8Text::fromBytes (pending.data(), length));
        pending.erase (0, newline + 1);
    }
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

juce::StringArray ScannerProcess::getOutputLines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return outputLines;
}

juce::StringArray ScannerProcess::getErrorLines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return errorLines;
}

bool ScannerProcess::waitForOutput (const std::function<bool (const juce::StringArray&)>& predicate, int timeoutMs) const
{
    std::unique_lock<std::mutex> l (lock);

    changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return finished || predicate (outputLines); });
    return predicate (outputLines);
}
