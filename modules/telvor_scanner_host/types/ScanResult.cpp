/*
 * Converts a scan's result to JSON and back, and fills in results that need more than plain
 * assignment. toJson() and fromJson() mirror each other: small helpers handle each plug-in's
 * description and its CLAP extras, which share one JSON object per plug-in. Reading is tolerant,
 * so a missing or unknown value becomes a default rather than a failure. A module's format is
 * derived from its file name and is not read back from the JSON.
 */
#include "ScanResult.h"

#include "ModuleFormat.h"

namespace telvor
{

namespace
{
    // Read in both directions, by statusName() and statusFromName(). These spellings end up in the
    // JSON, so changing one makes results written earlier read back as error.
    const std::pair<ScanResult::Status, const char*> statusNames[] =
    {
        { ScanResult::Status::ok,        "ok" },
        { ScanResult::Status::noPlugins, "no plug-ins" },
        { ScanResult::Status::notLoaded, "not loaded" },
        { ScanResult::Status::error,     "error" },
        { ScanResult::Status::timedOut,  "timed out" },
        { ScanResult::Status::crashed,   "crashed" },
        { ScanResult::Status::skipped,   "skipped" },
        { ScanResult::Status::notScanned, "not scanned" },
    };

    juce::var pluginToJson (const juce::PluginDescription& d)
    {
        // The var made on return takes over this reference-counted object, so nothing here deletes
        // it.
        auto* o = new juce::DynamicObject();
        o->setProperty ("name", d.name);
        o->setProperty ("format", d.pluginFormatName);
        o->setProperty ("manufacturer", d.manufacturerName);
        o->setProperty ("version", d.version);
        o->setProperty ("file", d.fileOrIdentifier);
        o->setProperty ("uniqueId", d.uniqueId);
        o->setProperty ("deprecatedUid", d.deprecatedUid);
        o->setProperty ("isInstrument", d.isInstrument);
        o->setProperty ("category", d.category);
        return o;
    }

    void addExtras (juce::DynamicObject& o, const ScannerMessages::PluginExtras& extras)
    {
        // Without extras no keys are written, and extrasFromJson() then reads empty strings and no
        // features.
        if (extras.isEmpty())
            return;

        juce::Array<juce::var> features;

        for (const auto& f : extras.features)
            features.add (f);

        o.setProperty ("id", extras.pluginId);
        o.setProperty ("formatVersion", extras.formatVersion);
        o.setProperty ("features", features);
    }

    ScannerMessages::PluginExtras extrasFromJson (const juce::var& o)
    {
        ScannerMessages::PluginExtras extras;
        extras.pluginId = o["id"].toString();
        extras.formatVersion = o["formatVersion"].toString();

        // As many as a scanner's answer may carry, whatever a damaged cache holds.
        if (auto* features = o["features"].getArray())
            for (const auto& f : *features)
                if (f.isString() && f.toString().isNotEmpty() && extras.features.size() < ClapModule::maxFeatures)
                    extras.features.add (f.toString());

        return extras;
    }

    juce::PluginDescription pluginFromJson (const juce::var& o)
    {
        juce::PluginDescription d;
        d.name = o["name"].toString();
        // descriptiveName is not among the stored keys, so the name stands in for it. Keys that
        // are missing below give empty text, 0 or false.
        d.descriptiveName = d.name;
        d.pluginFormatName = o["format"].toString();
        d.manufacturerName = o["manufacturer"].toString();
        d.version = o["version"].toString();
        d.fileOrIdentifier = o["file"].toString();
        d.uniqueId = (int) o["uniqueId"];
        d.deprecatedUid = (int) o["deprecatedUid"];
        d.isInstrument = (bool) o["isInstrument"];
        d.category = o["category"].toString();
        return d;
    }
}

namespace
{
    constexpr auto logPrefix = "log: ";
}

ScanResult ScanResult::skippedModule (const juce::String& file, const juce::String& reason)
{
    ScanResult r;
    r.file = file;
    r.status = Status::skipped;
    r.reason = reason;
    return r;
}

juce::String ScanResult::diagnosisFromLog (const juce::File& log, const juce::StringArray& lastLines)
{
    return logPrefix + log.getFullPathName() + "\n" + lastLines.joinIntoString ("\n");
}

juce::String ScanResult::statusName (Status status)
{
    for (const auto& [s, name] : statusNames)
        if (s == status)
            return name;

    return "error";
}

ScanResult::Status ScanResult::statusFromName (const juce::String& name)
{
    for (const auto& [s, n] : statusNames)
        if (name == n)
            return s;

    // A missing status arrives as empty text and ends here too. The comparison is exact, so "Timed
    // Out" gives error while "timed out" gives timedOut.
    return Status::error;
}

juce::String ScanResult::formatName() const
{
    return ModuleFormat::ofModule (file).getName();
}

void ScanResult::fileUnder (const juce::String& module)
{
    file = module;
    // formatName() looks at the file member, so file has to be set first, or the plug-ins would
    // get the format of the previous path.
    const auto format = formatName();

    for (auto& plugin : plugins)
    {
        plugin.fileOrIdentifier = module;
        plugin.pluginFormatName = format;
    }
}

juce::String ScanResult::sourceName (Source s)
{
    return s == Source::moduleInfo ? "moduleinfo.json" : "scanner";
}

// The fingerprint is not written, so a result read back by fromJson() has an empty one.
juce::var ScanResult::toJson() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("file", file);
    o->setProperty ("format", formatName());
    o->setProperty ("status", statusName (status));
    o->setProperty ("describedBy", sourceName (source));
    o->setProperty ("seconds", seconds);
    o->setProperty ("attempts", attempts);
    o->setProperty ("reason", reason);
    o->setProperty ("diagnosis", diagnosis);
    o->setProperty ("leftBehindLog", leftBehindLog != juce::File() ? leftBehindLog.getFullPathName() : juce::String());
    o->setProperty ("scanner", scanner);
    o->setProperty ("secondsWaitingForUser", secondsWaitingForUser);

    juce::Array<juce::var> list;

    for (int i = 0; i < plugins.size(); ++i)
    {
        auto json = pluginToJson (plugins.getReference (i));

        // pluginExtras is empty for formats other than CLAP, so the index is checked against its
        // own size and not that of plugins. The extras go into the same object that pluginToJson()
        // made.
        if (i < pluginExtras.size())
            addExtras (*json.getDynamicObject(), pluginExtras.getReference (i));

        list.add (json);
    }

    o->setProperty ("plugins", list);
    return o;
}

ScanResult ScanResult::fromJson (const juce::var& json)
{
    ScanResult r;
    r.file = json["file"].toString();
    r.status = statusFromName (json["status"].toString());
    r.source = json["describedBy"].toString() == sourceName (Source::moduleInfo) ? Source::moduleInfo : Source::scanner;
    r.seconds = (double) json["seconds"];
    r.attempts = (int) json["attempts"];
    r.reason = json["reason"].toString();
    r.diagnosis = json["diagnosis"].toString();
    r.scanner = json["scanner"].toString();
    r.secondsWaitingForUser = (double) json["secondsWaitingForUser"];

    // toJson() writes empty text when there is no log. That is not an absolute path, so
    // leftBehindLog stays an empty File; the check also keeps a relative path from reaching
    // juce::File.
    if (const auto log = json["leftBehindLog"].toString(); juce::File::isAbsolutePath (log))
        r.leftBehindLog = juce::File (log);

    if (auto* list = json["plugins"].getArray())
    {
        for (const auto& p : *list)
        {
            r.plugins.add (pluginFromJson (p));
            // Added even when empty, so that entry i of pluginExtras still belongs to entry i of
            // plugins.
            r.pluginExtras.add (extrasFromJson (p));
        }
    }

    // Restores the empty list that a result without extras started with. With three plug-ins of
    // which only the second has extras, all three entries stay, since dropping the empty ones
    // would shift the second onto the first.
    if (std::all_of (r.pluginExtras.begin(), r.pluginExtras.end(), [] (const auto& e) { return e.isEmpty(); }))
        r.pluginExtras.clear();

    return r;
}

} // namespace telvor
