#include "ScanCancellation.h"

namespace telvor
{

void ScanCancellation::cancel()
{
    // The actions run under the lock, so that a Registration that is going away waits for an
    // action that is running and never leaves it pointing at an object that is gone.
    const std::lock_guard<std::mutex> l (lock);

    if (cancelled.exchange (true))
        return;

    for (auto& [id, action] : actions)
        action();
}

ScanCancellation::Registration ScanCancellation::whenCancelled (std::function<void()> action)
{
    const std::lock_guard<std::mutex> l (lock);

    if (cancelled)
    {
        action();
        return { nullptr, 0 };
    }

    actions.emplace (++nextId, std::move (action));
    return { this, nextId };
}

void ScanCancellation::remove (int id)
{
    const std::lock_guard<std::mutex> l (lock);
    actions.erase (id);
}

ScanCancellation::Registration::Registration (ScanCancellation* o, int i) noexcept  : owner (o), id (i) {}

ScanCancellation::Registration::Registration (Registration&& other) noexcept
    : owner (std::exchange (other.owner, nullptr)), id (other.id)
{
}

ScanCancellation::Registration::~Registration()
{
    if (owner != nullptr)
        owner->remove (id);
}

} // namespace telvor
