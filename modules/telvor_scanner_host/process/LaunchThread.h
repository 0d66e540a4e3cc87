#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace telvor::detail
{

/** One thread that lives as long as this object and runs the jobs posted to it, one at a time,
    in order. A scanner is started on it: on Linux a child is killed when the thread that
    started it ends (so that it can never outlive its coordinator), and this thread ends only
    when its owner does.

    The thread is started with the first job. When the system will not start one (a process
    limit, no memory), post() says why instead of throwing or aborting, and the job is not run.

    Any thread may post; the destructor waits for the jobs posted before it.
*/
class LaunchThread
{
public:
    LaunchThread() = default;

    /** Runs the posted jobs, then ends the thread. */
    ~LaunchThread();

    /** Queues a job; fails, with the system's reason, when no thread could be started. */
    juce::Result post (std::function<void()> job);

private:
    void run();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    std::thread thread;
    bool ending = false;

    JUCE_DECLARE_NON_COPYABLE (LaunchThread)
};

} // namespace telvor::detail
