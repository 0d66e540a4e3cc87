/*
 * Runs posted jobs one at a time on a thread started on demand; post() and the destructor change
 * the shared state under the lock, then wake run().
 */
#include "LaunchThread.h"

namespace telvor::detail
{

LaunchThread::~LaunchThread()
{
    {
        const std::lock_guard<std::mutex> l (lock);
        ending = true;
    }

    changed.notify_all();

    if (thread.joinable())
        thread.join();
}

juce::Result LaunchThread::post (std::function<void()> job)
{
    const std::lock_guard<std::mutex> l (lock);

    if (! thread.joinable())
    {
        try
        {
            thread = std::thread ([this] { run(); });
        }
        catch (const std::system_error& e)
        {
            return juce::Result::fail ("could not start a thread: " + juce::String (e.what()));
        }
    }

    jobs.push_back (std::move (job));
    changed.notify_all();
    return juce::Result::ok();
}

void LaunchThread::run()
{
    for (;;)
    {
        std::function<void()> job;

        {
            std::unique_lock<std::mutex> l (lock);
            changed.wait (l, [this] { return ending || ! jobs.empty(); });

            // An empty queue gets past the wait only once ending is set, so jobs still queued at
            // destruction run first.
            if (jobs.empty())
                return;

            job = std::move (jobs.front());
            jobs.pop_front();
        }

        // Called with the lock released, so a job may itself call post().
        job();
    }
}

} // namespace telvor::detail
