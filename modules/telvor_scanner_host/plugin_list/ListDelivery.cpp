#include "ListDelivery.h"

#include "ListWriteSpacing.h"
#include "../boundary/DisplayText.h"

#include <set>
#include <tuple>

namespace telvor::detail
{

struct ListDelivery::Job
{
    Item item;
    std::function<void()> ended;
    bool begun = false;
    juce::Array<juce::PluginDescription> toAdd, toRemove;
    int added = 0;
};

ListDelivery::ListDelivery (juce::KnownPluginList& l)  : list (l) {}

juce::Array<juce::PluginDescription> ListDelivery::describe (const ScanResult& scanned, juce::Time modified, const juce::KnownPluginList* list)
{
    const auto now = juce::Time::getCurrentTime();
    std::map<std::pair<juce::String, int>, int> listedUids;

    if (list != nullptr)
        for (const auto& entry : list->getTypes())
            if (entry.fileOrIdentifier == scanned.file)
                listedUids.emplace (std::make_pair (entry.fileOrIdentifier, entry.uniqueId), entry.deprecatedUid);

    juce::Array<juce::PluginDescription> result;

    for (auto description : scanned.plugins)
    {
        description.lastFileModTime = modified;
        description.lastInfoUpdateTime = now;

        // What a plug-in calls itself is drawn by the list as it is: it can hold no control or
        // reordering character, nor flood a row.
        for (auto* text : { &description.name, &description.descriptiveName, &description.manufacturerName,
                            &description.version, &description.category })
            *text = DisplayText::safe (*text);

        if (description.deprecatedUid == 0)
            if (const auto found = listedUids.find ({ description.fileOrIdentifier, description.uniqueId }); found != listedUids.end())
                description.deprecatedUid = found->second;

        result.add (description);
    }

    return result;
}

void ListDelivery::post (Item item, std::function<void()> ended)
{
    auto job = std::make_shared<Job>();
    job->item = std::move (item);
    job->ended = std::move (ended);
    postStep (shared_from_this(), job);
}

void ListDelivery::postStep (std::shared_ptr<ListDelivery> self, std::shared_ptr<Job> job)
{
    // Each batch goes to the back of the queue, behind whatever the host posted meanwhile.
    const auto posted = juce::MessageManager::callAsync ([self, job]
    {
        if (self->step (*job))
            postStep (self, job);
        else if (job->ended)
            job->ended();
    });

    if (! posted && job->ended)
        job->ended();
}

void ListDelivery::applied (const juce::String& file, juce::uint64 sequence)
{
    const std::lock_guard<std::mutex> l (lock);
    auto& latest = appliedSequence[file];
    latest = juce::jmax (latest, sequence);
}

void ListDelivery::listGone()
{
    const std::lock_guard<std::mutex> l (lock);
    listAlive = false;
}

bool ListDelivery::begin (Job& job)
{
    const auto& item = job.item;
    auto& latest = appliedSequence[item.file];

    if (item.sequence < latest)
        return false;

    latest = item.sequence;

    if (! item.result.succeeded() && ! item.result.failed())
        return false;

    // The list's threads may write the blacklist too, without a lock.
    ListWriteSpacing::awaitTurn();

    if (item.result.failed())
    {
        list.addToBlacklist (item.file);
        return false;
    }

    list.removeFromBlacklist (item.file);
    job.toAdd = describe (item.result, item.modified, &list);

    // Entries for plug-ins that the file no longer holds go; those it still holds are
    // replaced as they are added.
    if (item.replacesEntries)
        for (const auto& entry : list.getTypes())
            if (entry.fileOrIdentifier == item.file
                 && std::none_of (job.toAdd.begin(), job.toAdd.end(), [&] (const auto& d) { return d.isDuplicateOf (entry); }))
                job.toRemove.add (entry);

    job.begun = true;
    return true;
}

bool ListDelivery::step (Job& job)
{
    const std::lock_guard<std::mutex> l (lock);

    if (! listAlive)
        return false;

    if (! job.begun)
        return begin (job);

    // A newer result for the file went in meanwhile.
    if (appliedSequence[job.item.file] != job.item.sequence)
        return false;

    for (int budget = descriptionsPerMessage; budget > 0; --budget)
    {
        if (! job.toRemove.isEmpty())
            list.removeType (job.toRemove.removeAndReturn (job.toRemove.size() - 1));
        else if (job.added < job.toAdd.size())
            list.addType (job.toAdd.getReference (job.added++));
        else
            break;
    }

    return ! job.toRemove.isEmpty() || job.added < job.toAdd.size();
}

} // namespace telvor::detail
