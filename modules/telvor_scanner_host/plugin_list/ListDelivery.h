#pragma once

#include "../types/ScanResult.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace telvor::detail
{

/** Puts results that were found in the background into a juce::KnownPluginList, on the message
    thread, where the list is used: a file that scanned is listed (and leaves the blacklist), one
    that failed is blacklisted. A few descriptions go in per message, so that a module of
    thousands of plug-ins never holds the message thread for long.

    A result that a newer one for the same file has overtaken is dropped, whichever way the
    newer one came (delivered here, or returned to the list's own scan and noted with
    applied()): a success and a stale failure never leave a file both listed and blacklisted.

    Made, posted to and told of the list's end from any thread; the list is touched on the
    message thread only, and never after listGone() has returned.
*/
class ListDelivery  : public std::enable_shared_from_this<ListDelivery>
{
public:
    /** One file's result. */
    struct Item
    {
        juce::String file;
        juce::Time modified;          ///< the file's time when its scan began
        juce::uint64 sequence = 0;    ///< the order its scan began in, among all of the file's
        bool replacesEntries = false; ///< the list's entries for the file that it no longer has go
        ScanResult result;
    };

    explicit ListDelivery (juce::KnownPluginList& list);

    /** The descriptions as a list keeps them: with the times the list checks, the
        deprecatedUid of an entry of the list's for the same plug-in (the link does not carry
        it, and the list takes two descriptions of one plug-in with different ones for two
        plug-ins), and texts safe to show. Any thread.
    */
    static juce::Array<juce::PluginDescription> describe (const ScanResult& result, juce::Time modified, const juce::KnownPluginList* list);

    /** Delivers a result, on the message thread, a batch per message; ended is called once it
        is in the list or has been dropped: on the message thread, or at once, here, when no
        message could be posted (no message loop).
    */
    void post (Item item, std::function<void()> ended);

    /** A result for a file that the list's own scan put in the list. */
    void applied (const juce::String& file, juce::uint64 sequence);

    /** The list is going: once this returns, nothing touches it. Waits for a batch that is
        being put in. Any thread.
    */
    void listGone();

    /** How many descriptions go in per message. */
    static constexpr int descriptionsPerMessage = 64;

private:
    struct Job;

    static void postStep (std::shared_ptr<ListDelivery> self, std::shared_ptr<Job> job);
    bool step (Job& job);
    bool begin (Job& job);

    juce::KnownPluginList& list;

    std::mutex lock;
    bool listAlive = true;
    std::map<juce::String, juce::uint64> appliedSequence;

    JUCE_DECLARE_NON_COPYABLE (ListDelivery)
};

} // namespace telvor::detail
