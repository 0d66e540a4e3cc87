/*
 * Holds one outcome per file in a map behind a mutex, writes the map to XML and reads it back.
 * Recorded and restored outcomes alike pass through displayable() on their way in, so toXml() can
 * write the texts as they stand. The reading methods hand out copies, so no caller keeps a
 * reference into the map once the lock is released.
 */
#include "ScanOutcomes.h"

#include "../boundary/DisplayText.h"

namespace telvor::detail
{

namespace
{
    constexpr auto outcomesTag = "TELVORSCANOUTCOMES";
    constexpr auto outcomeTag = "OUTCOME";

    // An outcome as a host may show it.
    ScanResult displayable (ScanResult r)
    {
        r.reason = DisplayText::safe (r.reason, DisplayText::reasonCharacters);
        r.scanner = DisplayText::safePath (r.scanner);

        // Cut before it is split, whatever its lines' lengths: a restored one may be anything.
        constexpr int longestDiagnosis = ScanOutcomes::diagnosisLinesKept * (DisplayText::plugInTextCharacters + 1);
        juce::StringArray lines;

        // Each line is bounded on its own and those past the limit are dropped: of a log of 60
        // lines, the first 40 stay.
        for (const auto& line : juce::StringArray::fromLines (r.diagnosis.substring (0, longestDiagnosis)))
            if (lines.size() < ScanOutcomes::diagnosisLinesKept)
                lines.add (DisplayText::safe (line));

        r.diagnosis = lines.joinIntoString ("\n");
        return r;
    }

    bool isStatusName (const juce::String& name)
    {
        // Text that statusFromName() turns into some other status does not come back as the same
        // name, and so is refused.
        return ScanResult::statusName (ScanResult::statusFromName (name)) == name;
    }

    // A file is the key an outcome is found by, so it is kept as it is; one longer than any
    // system's path is no file.
    bool isPlausibleFile (const juce::String& file)
    {
        return file.isNotEmpty() && file.length() <= DisplayText::pathCharacters;
    }
}

ScanResult ScanOutcomes::record (const ScanResult& result)
{
    const auto shown = displayable (result);
    const std::lock_guard<std::mutex> l (lock);

    // A full map still takes a newer outcome for a file it holds, as that adds no entry; only a
    // file new to it is left out.
    if ((int) outcomes.size() < maxOutcomes || outcomes.count (shown.file) != 0)
        outcomes[shown.file] = shown;

    return shown;
}

std::vector<ScanResult> ScanOutcomes::getAll() const
{
    const std::lock_guard<std::mutex> l (lock);
    std::vector<ScanResult> result;

    for (const auto& [file, outcome] : outcomes)
        result.push_back (outcome);

    return result;
}

std::optional<ScanResult> ScanOutcomes::get (const juce::String& file) const
{
    const std::lock_guard<std::mutex> l (lock);

    if (const auto found = outcomes.find (file); found != outcomes.end())
        return found->second;

    return std::nullopt;
}

std::unique_ptr<juce::XmlElement> ScanOutcomes::toXml() const
{
    auto xml = std::make_unique<juce::XmlElement> (outcomesTag);

    // getAll() copies under the lock, so the XML is built from one snapshot while other threads go
    // on recording.
    for (const auto& r : getAll())
    {
        auto* e = xml->createNewChildElement (outcomeTag);
        // restore() looks these attributes up by the same names; a name changed on one side only
        // loses that field from saved settings.
        e->setAttribute ("file", r.file);
        e->setAttribute ("status", ScanResult::statusName (r.status));
        e->setAttribute ("reason", r.reason);
        e->setAttribute ("diagnosis", r.diagnosis);
        e->setAttribute ("scanner", r.scanner);
        e->setAttribute ("seconds", r.seconds);
        e->setAttribute ("attempts", r.attempts);
        e->setAttribute ("secondsWaitingForUser", r.secondsWaitingForUser);
        e->setAttribute ("leftBehindLog", r.leftBehindLog != juce::File() ? r.leftBehindLog.getFullPathName() : juce::String());
    }

    return xml;
}

void ScanOutcomes::restore (const juce::XmlElement& xml)
{
    // Filled apart from the map in use, so other threads see either the old outcomes or the
    // restored ones. Under a different root tag it stays empty, and the swap then clears what was
    // held.
    std::map<juce::String, ScanResult> restored;

    if (xml.hasTagName (outcomesTag))
    {
        int looked = 0;

        for (auto* e : xml.getChildWithTagNameIterator (outcomeTag))
        {
            // Entries passed over count as well: a list of a million bad ones ends too.
            if ((int) restored.size() >= maxOutcomes || ++looked > 2 * maxOutcomes)
                break;

            const auto status = e->getStringAttribute ("status");
            const auto file = e->getStringAttribute ("file");

            if (! isPlausibleFile (file) || ! isStatusName (status))
                continue;

            ScanResult r;
            r.file = file;
            r.status = ScanResult::statusFromName (status);
            r.reason = e->getStringAttribute ("reason");
            r.diagnosis = e->getStringAttribute ("diagnosis");
            r.scanner = e->getStringAttribute ("scanner");
            r.seconds = e->getDoubleAttribute ("seconds");
            r.attempts = e->getIntAttribute ("attempts");
            r.secondsWaitingForUser = e->getDoubleAttribute ("secondsWaitingForUser");

            // No log is written as empty text, which is not an absolute path, so the field then
            // keeps its default.
            if (const auto log = e->getStringAttribute ("leftBehindLog"); juce::File::isAbsolutePath (log) && isPlausibleFile (log))
                r.leftBehindLog = juce::File (log);

            // A file listed twice keeps its later entry.
            restored[r.file] = displayable (r);
        }
    }

    const std::lock_guard<std::mutex> l (lock);
    // The old outcomes are now in the local map, which was declared before the guard and so is
    // freed after the lock is released.
    outcomes.swap (restored);
}

} // namespace telvor::detail
