#pragma once

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor
{

/** What a scan found out about one plug-in file. A plain value; use it on any thread. */
struct ScanResult
{
    enum class Status
    {
        ok,          ///< one or more plug-in types found
        noPlugins,   ///< the scanner found no plug-in type in the file, though its library loads
        notLoaded,   ///< the module's library could not be loaded: the reason gives the
                     ///< system loader's own message (a library it needs that is missing, ...)
        error,       ///< the scanner reported an error (an exception, an unknown format)
        timedOut,    ///< the scanner did not answer in time and was killed
        crashed,     ///< the scanner died while scanning the file, twice
        skipped,     ///< not scanned, as the user wished (the skip list, or skipped while it
                     ///< ran): neither a failure nor cached, and never blacklisted
        notScanned   ///< the host could not scan it, for a reason of its own (see reason):
                     ///< says nothing about the file, and is never cached or blacklisted
    };

    /** Which way the plug-ins were found out. */
    enum class Source
    {
        scanner,        ///< a scanner examined the module
        moduleInfo      ///< the host read the bundle's moduleinfo.json, and started no scanner
    };

    /** The module, as it was asked about (on Windows, the module file inside a bundle). */
    juce::String file;
    Status status = Status::error;
    Source source = Source::scanner;

    /** The plug-in types found; empty unless the status is ok. */
    juce::Array<juce::PluginDescription> plugins;

    /** For a CLAP module, what each plug-in says that its description has no place for (its
        id whole, the CLAP version it was built for, its features), one per entry of plugins
        and in the same order; empty for other formats.
    */
    juce::Array<ScannerMessages::PluginExtras> pluginExtras;

    /** Why it failed, in words; for an ok result, errors the scanner sent beside its plug-ins. */
    juce::String reason;

    /** For people: where a dead scanner's log is and its last lines, or what else is known. */
    juce::String diagnosis;

    /** The log that a scanner which died on this module left behind, if it left one. */
    juce::File leftBehindLog;

    /** How long the scan took, in seconds, every attempt included. */
    double seconds = 0;

    /** The module's fingerprint when it was scanned, so that the cache remembers the module as
        the scan saw it; empty if not taken.
    */
    juce::String fingerprint;

    /** How many scanners it took: 2 when it was tried once more in a fresh scanner. */
    int attempts = 0;

    /** Which scanner build examined it: the executable's path, size and modification time;
        empty when no scanner did.
    */
    juce::String scanner;

    /** How long its scanner had a window open for the user, which its time-out did not count. */
    double secondsWaitingForUser = 0;

    /** The name of the module's format, as its name tells it (ModuleFormat::ofModule()). */
    juce::String formatName() const;

    /** Files the result and each of its descriptions under this module, with the module's
        format, whatever a scanner or a stored result said: nothing found in one module is
        ever listed under another.
    */
    void fileUnder (const juce::String& module);

    bool succeeded() const noexcept    { return status == Status::ok; }

    /** True for a module that failed: one that was scanned (or read) and gave no plug-in. A
        skipped module, or one that the host could not scan, did not fail.
    */
    bool failed() const noexcept       { return status != Status::ok && status != Status::skipped && status != Status::notScanned; }

    /** The result for a module that the user skipped, and why it was. */
    static ScanResult skippedModule (const juce::String& file, const juce::String& reason);

    /** Why a module on the skip list was not scanned. */
    static constexpr const char* onSkipListText = "on the skip list";

    /** Why a module skipped while it ran gave no result. */
    static constexpr const char* skippedNowText = "skipped while it was being scanned";

    /** A diagnosis that points to a log a dead scanner left behind: "log: PATH", then the
        log's last lines.
    */
    static juce::String diagnosisFromLog (const juce::File& log, const juce::StringArray& lastLines);

    /** The status as the reports spell it: "ok", "no plug-ins", "not loaded", "error",
        "timed out", "crashed", "skipped", "not scanned".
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

} // namespace telvor
