#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <mutex>

namespace telvor
{

/** Lets a scan be abandoned from outside it: whoever runs the scan hands the same token down
    to everything that works for it, and cancel() stops all of it at once.

    Work that can block (a running scanner) registers an action with whenCancelled(); cancel()
    runs every registered action, so a scanner stuck in a module is killed at once rather than
    when its time-out runs out. Any thread.
*/
class ScanCancellation
{
public:
    ScanCancellation() = default;

    /** Cancels: isCancelled() becomes true and every registered action runs, once, on the
        calling thread. Later calls do nothing. Any thread.
    */
    void cancel();

    /** True once cancel() has been called. Any thread. */
    bool isCancelled() const noexcept    { return cancelled; }

    /** Keeps an action registered for as long as it lives. */
    class Registration
    {
    public:
        Registration (Registration&&) noexcept;
        ~Registration();

    private:
        friend class ScanCancellation;
        Registration (ScanCancellation* owner, int id) noexcept;

        ScanCancellation* owner;
        int id;

        JUCE_DECLARE_NON_COPYABLE (Registration)
    };

    /** Registers an action to run when the scan is cancelled. If it already is, the action
        runs now, on this thread. The action must not call back into this object. Any thread.
    */
    [[nodiscard]] Registration whenCancelled (std::function<void()> action);

private:
    void remove (int id);

    std::atomic<bool> cancelled { false };
    std::mutex lock;
    std::map<int, std::function<void()>> actions;
    int nextId = 0;

    JUCE_DECLARE_NON_COPYABLE (ScanCancellation)
};

} // namespace telvor
