#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

/** A child process that we own outright: started in a group of its own (a process group with
    fork and exec on Linux, a job object on Windows), its standard output and error always read
    (on Linux a few milliseconds' worth at a time, so that a chatty child waits on a full pipe
    for a moment at most), its exit status collected the moment it ends, and killed together
    with anything it started. It inherits no handle or descriptor but its standard streams,
    never leaves a zombie, and dies with its coordinator (on Linux: with the thread that
    started it).

    Every method may be called from any thread.
*/
class ScannerProcess
{
public:
    struct Options
    {
        /** The arguments after the program name. */
        juce::StringArray arguments;

        /** Variables to set (or, with an empty value, remove) in the child's environment. */
        std::map<juce::String, juce::String> environment;

        /** Start the child with descriptors 0, 1 and 2 closed. */
        bool closeStandardStreams = false;
    };

    ScannerProcess();

    /** Kills the child if it is still running and collects it. */
    ~ScannerProcess();

    /** Starts the executable. On failure the result names the executable and the system's
        reason. onExit, if given, is called once on the reader thread when the process has
        ended and been collected, and has returned before waitForExit() reports the end.
    */
    juce::Result start (const juce::File& executable, const Options& options, std::function<void()> onExit = {});

    /** The process id, or 0 before start(). */
    int getPid() const noexcept     { return pid; }

    /** True from start() until the process has ended and been reaped. */
    bool isRunning() const;

   #if ! JUCE_WINDOWS
    /** Sends a signal to the process (not to its group). */
    void sendSignal (int signalNumber);
   #endif

    /** Kills the process and everything in its process group. */
    void kill();

    /** Waits for the process to end; true if it has, or if it was never started. timeoutMs < 0
        waits for ever.
    */
    bool waitForExit (int timeoutMs) const;

    /** The exit status once it has ended normally, or -1. */
    int getExitCode() const;

    /** The signal that ended it, or 0. On Windows, where there are no signals, always 0: a
        crash shows in the exit code (0xC0000005 for an access violation, for example).
    */
    int getTerminationSignal() const;

    /** How the process ended, in words: "exit status 1", "killed by signal 11 (Segmentation
        fault)", "access violation (0xC0000005)". Meaningful once it has ended.
    */
    juce::String describeEnd() const;

    /** Every line the process has written to standard output so far. */
    juce::StringArray getOutputLines() const;

    /** Every line the process has written to standard error so far. */
    juce::StringArray getErrorLines() const;

    /** Waits until the standard output so far satisfies the predicate; true if it did. */
    bool waitForOutput (const std::function<bool (const juce::StringArray&)>& predicate, int timeoutMs) const;

private:
   #if JUCE_WINDOWS
    void readOutput (void* outPipe, void* errPipe);
   #else
    void readOutput (int outFd, int errFd);
   #endif
    void finishReading (int exitStatus, int signalNumber);
    void closeNativeHandles();
    void addText (std::string& pending, juce::StringArray& lines, const char* data, size_t size);

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::thread reader;
    std::function<void()> exitCallback;
    int pid = 0;
   #if JUCE_WINDOWS
    void* processHandle = nullptr;
    void* job = nullptr;
   #endif
    bool running = false, finished = false;
    int exitCode = -1, terminationSignal = 0;
    juce::StringArray outputLines, errorLines;
    std::string pendingOutput, pendingError;

    JUCE_DECLARE_NON_COPYABLE (ScannerProcess)
};
