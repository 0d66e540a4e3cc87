#pragma once

#include "../types/ScanCancellation.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace telvor::detail
{

/** The modules being scanned right now, each with a token that ends its scan when the user
    skips it: what a "skip" acts on, from any thread, while the scans go on elsewhere.
*/
class ModulesInHand
{
public:
    /** A module in hand, from hold() until it is destroyed. */
    class Held
    {
    public:
        ~Held();

        /** Cancelled when the module is skipped (and, when the caller passes its own
            cancellation to hold(), when that is cancelled).
        */
        ScanCancellation& getCancellation() noexcept    { return *token; }

        /** True once the module was skipped. */
        bool wasSkipped() const noexcept                { return skipped; }

    private:
        friend class ModulesInHand;
        Held (ModulesInHand& owner, int id, std::shared_ptr<ScanCancellation> token);

        ModulesInHand& owner;
        const int id;
        std::shared_ptr<ScanCancellation> token;
        std::atomic<bool> skipped { false };
        std::optional<ScanCancellation::Registration> passedOn;

        JUCE_DECLARE_NON_COPYABLE (Held)
    };

    /** Holds a module in hand; cancelling whole (if given) cancels its scan too. Any thread. */
    std::unique_ptr<Held> hold (const juce::String& module, ScanCancellation* whole = nullptr);

    /** Skips the module if it is in hand: its scan ends at once. False if it was not. Any thread. */
    bool skip (const juce::String& module);

    /** The modules in hand, the one held longest first. Any thread. */
    juce::StringArray list() const;

private:
    struct Entry
    {
        juce::String module;
        Held* held;
    };

    mutable std::mutex lock;
    std::map<int, Entry> entries;
    int nextId = 0;
};

} // namespace telvor::detail
