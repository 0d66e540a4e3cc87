/*
 * Keeps a register of the modules being scanned, so that one can be cancelled by name. hold()
 * enters a module with its own cancellation token and returns a Held, whose destruction removes
 * the entry. A token is cancelled by skip() or through the whole scan's cancellation.
 */
#include "ModulesInHand.h"

#include <vector>

namespace telvor::detail
{

ModulesInHand::Held::Held (ModulesInHand& o, int i, std::shared_ptr<ScanCancellation> t)
    : owner (o), id (i), token (std::move (t))
{
}

ModulesInHand::Held::~Held()
{
    // Let go before the lock is taken, so that nothing this sets off runs under it.
    passedOn.reset();
    const std::lock_guard<std::mutex> l (owner.lock);
    owner.entries.erase (id);
}

std::unique_ptr<ModulesInHand::Held> ModulesInHand::hold (const juce::String& module, ScanCancellation* whole)
{
    auto token = std::make_shared<ScanCancellation>();
    std::unique_ptr<Held> held;

    {
        const std::lock_guard<std::mutex> l (lock);
        held.reset (new Held (*this, nextId++, token));
        // The entry's plain pointer stays valid because ~Held() erases it under this same lock.
        entries[held->id] = { module, held.get() };
    }

    if (whole != nullptr)
        held->passedOn.emplace (whole->whenCancelled ([token] { token->cancel(); }));

    return held;
}

bool ModulesInHand::skip (const juce::String& module)
{
    // Shared ownership keeps each token alive after the lock is released, even if its Held is
    // destroyed meanwhile.
    std::vector<std::shared_ptr<ScanCancellation>> toCancel;

    {
        const std::lock_guard<std::mutex> l (lock);

        for (auto& [id, entry] : entries)
        {
            if (entry.module == module)
            {
                entry.held->skipped = true;
                toCancel.push_back (entry.held->token);
            }
        }
    }

    // Outside the lock: cancelling kills a scanner, and the scan that ends may let go of its
    // module at once.
    for (auto& token : toCancel)
        token->cancel();

    return ! toCancel.empty();
}

juce::StringArray ModulesInHand::list() const
{
    const std::lock_guard<std::mutex> l (lock);
    juce::StringArray modules;

    for (const auto& [id, entry] : entries)
        modules.addIfNotAlreadyThere (entry.module);

    return modules;
}

} // namespace telvor::detail
