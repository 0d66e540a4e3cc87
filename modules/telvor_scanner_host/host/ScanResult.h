#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** What a scan found out about one plug-in file. A plain value; use it on any thread. */
struct ScanResult
{
    enum class Status
    {
        ok,          ///< one or more plug-in types found
        noPlugins,   ///< the scanner found no plug-in type in the file
        error,       ///< the scanner reported an error (an exception, an unknown format)
        timedOut,    ///< the scanner did not answer in time and was killed
        crashed,     ///< the scanner died while scanning the file, twice
        notScanned   ///< the host could not scan it, for a reason of its own (see reason):
                     ///< says nothing about the file, and is never cached or blacklisted
    };

    /** Which way the plug-ins were found out. */
    enum class Source
    {
        scanner,        ///< a scanner examined the module
        moduleInfo      ///< the host read the bundle's moduleinfo.json (ModuleInfo), and started no scanner
    };

    juce::String file;
    Status status = Status::error;
    Source source = Source::scanner;
    juce::Array<juce::PluginDescription> plugins;
    juce::String reason;
    juce::String diagnosis;
    double seconds = 0;

    /** The module's fingerprint when it was scanned (ModuleFingerprint::of), so that the
        cache remembers the module as the scan saw it; empty if not taken.
    */
    juce::String fingerprint;
    int attempts = 0;

    bool succeeded() const noexcept    { return status == Status::ok; }

    /** A diagnosis that points to a log a dead scanner left behind: "log: PATH", then the
        log's last lines.
    */
    static juce::String diagnosisFromLog (const juce::File& log, const juce::StringArray& lastLines);

    /** The left-behind log that the diagnosis points to, if it points to one. */
    juce::File getLeftBehindLog() const;

    /** The status as the reports spell it: "ok", "no plug-ins", "error", "timed out", "crashed",
        "not scanned".
    */
    static juce::String statusName (Status status);

    /** The status for a name that statusName() gives; error for anything else. */
    static Status statusFromName (const juce::String& name);

    /** The source as the reports spell it: "scanner" or "moduleinfo.json". */
    static juce::String sourceName (Source source);

    /** The result as a JSON object (every field, every description). */
    juce::var toJson() const;

    /** Reads a result that toJson() wrote. */
    static ScanResult fromJson (const juce::var& json);
};
