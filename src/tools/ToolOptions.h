#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <functional>
#include <limits>
#include <vector>

/** telvor-scan's command line: one table of its options, which is how they are read and how the
    help lists them. A value follows its option as the next argument (-j 4, --jobs 4), after '='
    (--jobs=4), or, for a short option, joined to it (-j4).

    Stateless; any thread.
*/
struct ToolOptions
{
    /** What the command line asks for. */
    struct Settings
    {
        Settings();

        telvor::ScanJob::Options job;
        int timeoutSeconds = 0;
        juce::StringArray paths;
        juce::File cacheFile;
        bool showHelp = false, showVersion = false, quiet = false, verbose = false, useCache = true;
    };

    /** One option: its names, the name of its value (empty for a switch), what it does (with
        its default, which the README's table of options must give too) and how it is taken:
        apply returns why a value cannot be taken, or nothing.
    */
    struct Option
    {
        juce::String shortName, longName, valueName, help, defaultValue;
        std::function<juce::String (Settings&, const juce::String& value)> apply;
    };

    /** Every option, in the order the help lists them. */
    static const std::vector<Option>& all();

    /** Reads the arguments (without the program's name) into the settings; the failure names
        the option and what it needs.
    */
    static juce::Result parse (const juce::StringArray& arguments, Settings& settings);

    /** The help's list of the options, each with its names and what it does, wrapped. */
    static juce::String listed();

    /** The largest values an option takes: a time-out is kept in milliseconds in an int, and
        more scanners at once than this would only wait for each other.
    */
    static constexpr int maxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;
    static constexpr int maxScanners = 1024;

    /** The folder of the tool's own cache and its scanners' logs, unless --cache says otherwise. */
    static juce::File defaultCacheDirectory();
};
