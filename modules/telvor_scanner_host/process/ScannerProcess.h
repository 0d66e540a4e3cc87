#pragma once

#include "../boundary/OutputTail.h"
#include "../types/ScannerLimits.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#if ! JUCE_WINDOWS
 struct pollfd;
#endif

namespace telvor::detail
{

/** A child process that we own outright, with everything it starts: its standard output and
    error always read (on Linux a few milliseconds' worth at a time, so that a chatty child
    waits on a full pipe for a moment at most) and kept as a bounded tail (OutputTail), its
    exit status collected the moment it ends, and killed together with anything it started.
    It inherits no handle or descriptor but its standard streams, never leaves a zombie, and
    dies with its coordinator (on Linux: with the thread that started it).

    Whatever the child starts is held with it (getContainment()):
    - on Windows, in a job object that allows no breakaway;
    - on Linux, given a reaper (Options::reaper, a scanner executable: ScannerReaper), under
      that reaper, which passes signals on to the child and reports the child's own exit
      status: in a PID namespace of its own where the system allows one (unprivileged user
      namespaces, or root), so that when the child ends or is killed the kernel ends every
      process in it, including those that left its session with setsid() or forked twice;
      elsewhere as a subreaper, which ends every process the child left behind when the child
      ends, is killed, or this process goes away;
    - on Linux without a reaper, in a process group of its own, which a process that leaves
      its session escapes.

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

        /** Linux: a scanner executable to hold the child as its reaper (it may be the child's
            own executable); none holds it in a process group of its own.
        */
        juce::File reaper;

        /** Linux: put the reaper in a PID namespace where the system allows one; false makes
            it a subreaper.
        */
        bool usePidNamespace = true;

        /** What the child, with everything it starts, may take of the machine (see
            ScannerLimits for how each bound holds). By default, no bound.
        */
        ScannerLimits limits = unbounded();
    };

    /** Limits with no bound at all. */
    static ScannerLimits unbounded() noexcept       { return { 0, 0, 0, 0 }; }

    /** How the child and whatever it starts are held together. */
    enum class Containment
    {
        none,           ///< not started
        jobObject,      ///< Windows: a job object that allows no breakaway
        pidNamespace,   ///< Linux: under a reaper in a PID namespace of its own
        subreaper,      ///< Linux: under a reaper that ends what the child leaves behind
        processGroup    ///< Linux: in a process group of its own, without a reaper
    };

    ScannerProcess();

    /** Kills the child if it is still running and collects it. */
    ~ScannerProcess();

    /** Starts the executable. On failure the result names the executable and the system's
        reason. onExit, if given, is called once on the reader thread when the process has
        ended and been collected, and has returned before waitForExit() reports the end.
    */
    juce::Result start (const juce::File& executable, const Options& options, std::function<void()> onExit = {});

    /** The id of the process we hold (on Linux with a reaper, the reaper's), or 0 before
        start().
    */
    int getPid() const noexcept     { return pid; }

    /** The ids of the processes it holds while it runs (on Linux the reaper, the child and
        what they started; on Windows every process in the job), as this process names them;
        empty once it has ended.
    */
    juce::Array<int> getProcessIds() const;

    /** How the child is held; none before start(). */
    Containment getContainment() const noexcept     { return containment; }

    /** True from start() until the process has ended and been reaped. */
    bool isRunning() const;

   #if ! JUCE_WINDOWS
    /** Sends a signal to the child (not to its group); with a reaper, SIGKILL and SIGSTOP go
        to the reaper, and so end or stop everything.
    */
    void sendSignal (int signalNumber);
   #endif

    /** Kills the child and everything it started. */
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

    /** The bound that the child reached, in words ("went past its memory bound of 4 GB"),
        when it was killed for it or ended by it; empty otherwise.
    */
    juce::String getBoundReached() const;

    /** The largest resident memory of the process (and, on Linux, what it ran and waited
        for), in bytes, once it has ended; 0 where it is not known. On Linux without a reaper
        it also counts what this process held when it started the child.
    */
    juce::int64 getPeakMemoryBytes() const;

    /** The last lines the process has written to standard output (OutputTail's bounds). */
    juce::StringArray getOutputLines() const;

    /** The last lines the process has written to standard error (OutputTail's bounds). */
    juce::StringArray getErrorLines() const;

    /** Waits until the standard output kept so far satisfies the predicate; true if it did. */
    bool waitForOutput (const std::function<bool (const juce::StringArray&)>& predicate, int timeoutMs) const;

private:
   #if JUCE_WINDOWS
    void readOutput (void* outPipe, void* errPipe);
   #else
    void readOutput (int outFd, int errFd, int statusFd);
   #endif
    void finishReading (int exitStatus, int signalNumber);
    void closeNativeHandles();

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::thread reader;
    std::function<void()> exitCallback;
    int pid = 0;
    Containment containment = Containment::none;
   #if JUCE_WINDOWS
    bool drainPipes (void** pipes);
    void watchBounds();

    void* processHandle = nullptr;
    void* job = nullptr;
    void* completionPort = nullptr;
    double lastBoundsCheck = 0;
   #else
    juce::Result startReading (int outFd, int errFd, int statusFd, const std::function<juce::Result (const juce::String&)>& fail);
    int readWhatCame (::pollfd* fds, bool& behind);
    void drainOutput (::pollfd* fds);
    void readReaperStatus (int statusFd, int& status, juce::int64& programPeak);
    void watchBounds();
    void escalateKill();

    int lifeline = -1, programId = 0;
    double killAskedAt = -1, lastBoundsCheck = 0;
    bool escalated = false;
   #endif
    void boundReached (const juce::String& reason);

    ScannerLimits limits = unbounded();
    juce::String boundReachedReason;
    bool running = false, finished = false;
    int exitCode = -1, terminationSignal = 0;
    juce::int64 peakMemory = 0;
    OutputTail output, errors;

    JUCE_DECLARE_NON_COPYABLE (ScannerProcess)
};

} // namespace telvor::detail
