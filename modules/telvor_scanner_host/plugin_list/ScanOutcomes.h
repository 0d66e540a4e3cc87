#pragma once

#include "../types/ScanResult.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace telvor::detail
{

/** The latest outcome of each file that the KnownPluginList scanner examined, skipped or had
    restored, as a host may show it: what came from a scanner or a plug-in (a reason, a log's
    lines) is escaped and bounded (DisplayText), and at most maxOutcomes are kept.

    They are saved beside the plug-in list as XML and read back from it. The XML is the host's
    settings, which anyone who can write them may have shaped: what is read is bounded as what
    is recorded, and an entry that is not an outcome, or names a file longer than any path, is
    passed over.

    Any method, any thread.
*/
class ScanOutcomes
{
public:
    /** Keeps a file's outcome in place of the one before, and returns it as it is kept. */
    ScanResult record (const ScanResult& result);

    /** Every outcome, sorted by file. */
    std::vector<ScanResult> getAll() const;

    /** A file's outcome, if there is one. */
    std::optional<ScanResult> get (const juce::String& file) const;

    /** The outcomes as XML. */
    std::unique_ptr<juce::XmlElement> toXml() const;

    /** Takes back outcomes that toXml() wrote, in place of those held. */
    void restore (const juce::XmlElement& xml);

    /** The most outcomes kept: as many as a large plug-in folder has modules. */
    static constexpr int maxOutcomes = 100000;

    /** The most of a diagnosis kept, in lines. */
    static constexpr int diagnosisLinesKept = 40;

private:
    mutable std::mutex lock;
    std::map<juce::String, ScanResult> outcomes;
};

} // namespace telvor::detail
