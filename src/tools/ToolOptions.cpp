/*
 * Turns the command line into Settings and writes the help's list of options, both from one table
 * whose rows carry an option's names, its help and the function that stores its value. parse()
 * finds an argument's row by name, works out where the value comes from and hands it to that
 * function, which changes the Settings or returns the reason it refuses. Arguments that match no
 * row and do not look like options become paths. The table is built on first use and not changed
 * after that, so pointers to its rows stay valid.
 */
#include "tools/ToolOptions.h"

#include <limits>

using telvor::ModuleFormat;

namespace
{
   #if JUCE_WINDOWS
    // Help text only: defaultCacheDirectory() works out the real folder, so a change to one has to
    // be made in the other too.
    constexpr auto defaultCacheText = R"(%LOCALAPPDATA%\TELVOR\telvor-scan\cache.json)";
   #else
    constexpr auto defaultCacheText = "$XDG_CACHE_HOME/telvor-scan/cache.json or ~/.cache/telvor-scan/cache.json";
   #endif

    // Taken as megabytes this is just under 2^51 bytes, which is why megabytes() multiplies in 64
    // bits.
    constexpr int maxCount = std::numeric_limits<int>::max();
    // Descriptions start after 29 characters, and lines wrap to stay within 92.
    constexpr int helpIndent = 29, helpWidth = 92;

    // An absolute path comes back as it is; a relative one is taken from the working directory at
    // the time of parsing.
    juce::File fromHere (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    // Read digit by digit against the bound: the framework's reading wraps past 32 bits, and a
    // time-out that wrapped would be another, or none at all.
    std::optional<int> wholeNumber (const juce::String& text, int minimum, int maximum)
    {
        // Signs, spaces and decimal points are refused here, so -1 and 1.5 never reach the loop.
        // Leading zeros are accepted: 007 is 7.
        if (text.isEmpty() || ! text.containsOnly ("0123456789"))
            return std::nullopt;

        juce::int64 read = 0;

        // The bound is checked after each digit, so read never exceeds ten times the maximum plus
        // 9 and cannot overflow 64 bits. With a maximum of 2147483647, the text 4294967297 is
        // refused at its tenth digit, where 32-bit arithmetic would have wrapped it to 1.
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            if ((read = read * 10 + (p.getAndAdvance() - '0')) > maximum)
                return std::nullopt;

        // The minimum can only be judged once all digits are in.
        return read >= minimum ? std::optional<int> ((int) read) : std::nullopt;
    }

    using Apply = std::function<juce::String (ToolOptions::Settings&, const juce::String&)>;

    // Makes the function for an option that takes a whole number: it checks the range, then passes
    // the number to set. The bounds and set are captured by copy, because the result lives on in
    // the table after this call has returned.
    Apply number (int minimum, int maximum, std::function<void (ToolOptions::Settings&, int)> set)
    {
        return [=] (ToolOptions::Settings& s, const juce::String& text) -> juce::String
        {
            const auto read = wholeNumber (text, minimum, maximum);

            // On a refusal set is not called, so the setting keeps its earlier value.
            if (! read.has_value())
                return "needs a whole number from " + juce::String (minimum) + " to " + juce::String (maximum);

            set (s, *read);
            return {};
        };
    }

    // A size in MB, 0 for no bound.
    Apply megabytes (std::function<juce::int64& (ToolOptions::Settings&)> field)
    {
        // field returns a reference into the Settings being filled, so the assignment lands there;
        // the lambdas in the table spell out their reference return type for this. A value of 2 is
        // stored as 2097152 bytes.
        return number (0, maxCount, [field] (ToolOptions::Settings& s, int n) { field (s) = (juce::int64) n * 1024 * 1024; });
    }

    // For switches: parse() passes them an empty value, which is ignored.
    Apply flag (std::function<void (ToolOptions::Settings&)> set)
    {
        return [set] (ToolOptions::Settings& s, const juce::String&) { set (s); return juce::String(); };
    }

    // Replaces the wanted formats instead of adding to them, so the last --formats on the command
    // line wins. Spaces, empty places and repeats in the list do no harm: "VST3, ,VST3" gives VST3
    // once.
    juce::String formatsWanted (ToolOptions::Settings& s, const juce::String& text)
    {
        const auto known = ModuleFormat::namesOf (ModuleFormat::all()).replace (", ", " or ");
        juce::StringArray names;
        names.addTokens (text, ",", {});
        names.trim();
        names.removeEmptyStrings();
        s.job.formats.clear();

        for (const auto& name : names)
        {
            const auto format = ModuleFormat::named (name);

            // The leading colon makes parse() join this directly to the option's name: "--formats:
            // unknown format XYZ", then the known ones.
            if (! format.has_value())
                return ": unknown format " + name + " (" + known + ")";

            if (! format->isIn (s.job.formats))
                s.job.formats.push_back (*format);
        }

        // A value such as "," names no format and is refused, since it would leave the list empty.
        return s.job.formats.empty() ? "needs a format (" + known + ")" : juce::String();
    }

    // A row gives the short name, long name, value name, help, default and function, in that
    // order. An empty value name makes the option a switch. The four limits accept 0, for no
    // bound, while --jobs and --modules-per-scanner start at 1.
    std::vector<ToolOptions::Option> makeTable()
    {
        using S = ToolOptions::Settings;
        // Read only for its defaults, which the rows quote so that the numbers need not be
        // repeated by hand.
        const telvor::ScannerOptions scanners;
        const auto& limits = scanners.limits;
        // Whole megabytes, rounded down: 1610612736 bytes show as 1536.
        const auto mb = [] (juce::int64 bytes) { return juce::String (bytes / (1024 * 1024)); };

        return {
            { "-j", "--jobs", "N", "scanner processes that run at once (default: one per core)", "one per core",
              number (1, ToolOptions::maxScanners, [] (S& s, int n) { s.job.numScanners = n; }) },
            { "", "--formats", "LIST", "the formats to scan, separated by commas: VST3, CLAP (default: both)", "both", formatsWanted },
            { "-t", "--timeout", "SECONDS", "time a module may take before its scanner is killed and the module recorded as timed out "
                  "(default: " + juce::String (scanners.timeoutMs / 1000) + "; 0 waits for ever)", juce::String (scanners.timeoutMs / 1000),
              number (0, ToolOptions::maxTimeoutSeconds, [] (S& s, int n) { s.timeoutSeconds = n; }) },
            { "", "--modules-per-scanner", "N", "replace a scanner after it has loaded N modules (default: "
                  + juce::String (scanners.modulesPerScanner) + ")", juce::String (scanners.modulesPerScanner),
              number (1, maxCount, [] (S& s, int n) { s.job.scanners.modulesPerScanner = n; }) },
            { "", "--max-memory", "MB", "the memory that a scanner, with all it starts, may take before it is killed (default: "
                  + mb (limits.memoryBytes) + "; 0 is no bound, for each of these four)", mb (limits.memoryBytes),
              megabytes ([] (S& s) -> juce::int64& { return s.job.scanners.limits.memoryBytes; }) },
            { "", "--max-processes", "N", "the processes and threads that a scanner may run at once (default: "
                  + juce::String (limits.processes) + ")", juce::String (limits.processes),
              number (0, maxCount, [] (S& s, int n) { s.job.scanners.limits.processes = n; }) },
            { "", "--max-open-files", "N", "Linux: the files that one of a scanner's processes may hold open (default: "
                  + juce::String (limits.openFiles) + ")", juce::String (limits.openFiles),
              number (0, maxCount, [] (S& s, int n) { s.job.scanners.limits.openFiles = n; }) },
            { "", "--max-file-size", "MB", "Linux: the size of a file that a scanner may write (default: " + mb (limits.fileSizeBytes) + ")",
              mb (limits.fileSizeBytes), megabytes ([] (S& s) -> juce::int64& { return s.job.scanners.limits.fileSizeBytes; }) },
            { "", "--cache", "FILE", juce::String ("the cache of earlier results (default: ") + defaultCacheText + ")", {},
              [] (S& s, const juce::String& v) { s.cacheFile = fromHere (v); return juce::String(); } },
            { "", "--no-cache", "", "neither read nor write the cache", {}, flag ([] (S& s) { s.useCache = false; }) },
            { "", "--retry-failed", "", "scan again the modules that failed before, even if unchanged", {},
              flag ([] (S& s) { s.job.retryFailed = true; }) },
            { "", "--rescan", "PATH", "scan this module, or the modules in this folder, again, even if unchanged; without other paths "
                  "only these are scanned (repeat it for more)", {},
              [] (S& s, const juce::String& v) { s.job.rescan.add (fromHere (v).getFullPathName()); return juce::String(); } },
            { "", "--module-timeout", "PATTERN=SECONDS", "a time-out of their own for the modules that match (0 waits for ever), "
                  "beside --timeout; repeat it for more", {},
              [] (S& s, const juce::String& v)
              {
                  // The rules take PATTERN=SECONDS apart themselves; their message is put after a
                  // colon, to follow the option's name.
                  const auto added = s.job.scanners.rules.addTimeout (v);
                  return added.failed() ? ": " + added.getErrorMessage() : juce::String();
              } },
            { "", "--skip", "PATTERN", "never scan the modules that match: they are reported as skipped, not failed; repeat it for more", {},
              [] (S& s, const juce::String& v)
              {
                  // The value is empty after "--skip=" or for an empty argument; no rule is added
                  // then.
                  if (v.isEmpty())
                      return juce::String ("needs a pattern");

                  s.job.scanners.rules.skip (v);
                  return juce::String();
              } },
            { "", "--no-window-wait", "", "keep to the time-out when a plug-in opens a window while it is scanned (by default its "
                  "time-out is paused while the window is open, up to " + juce::String (scanners.userWindowBoundMs / 1000) + " s in all)", {},
              flag ([] (S& s) { s.job.scanners.waitForUserWindows = false; }) },
            { "", "--rescan-all", "", "scan every module, whatever the cache holds", {}, flag ([] (S& s) { s.job.rescanAll = true; }) },
            { "", "--load-all", "", "load every module in a scanner, even one whose bundle describes itself in a moduleinfo.json "
                  "(read without loading otherwise)", {}, flag ([] (S& s) { s.job.scanners.loadAll = true; }) },
            { "", "--xml", "FILE", "write the plug-in list as JUCE KnownPluginList XML, failed modules on its blacklist", {},
              [] (S& s, const juce::String& v) { s.job.xmlReport = fromHere (v); return juce::String(); } },
            { "", "--json", "FILE", "write a JSON report: every module's status, time, reason and diagnosis", {},
              [] (S& s, const juce::String& v) { s.job.jsonReport = fromHere (v); return juce::String(); } },
            { "", "--scanner", "FILE", "the scanner executable (default: telvor-plugin-scanner beside this tool)", {},
              [] (S& s, const juce::String& v) { s.job.scanners.executable = fromHere (v); return juce::String(); } },
            { "-q", "--quiet", "", "print only failures and the summary", {}, flag ([] (S& s) { s.quiet = true; }) },
            { "-v", "--verbose", "", "also print each module as it is scanned, and full diagnoses", {}, flag ([] (S& s) { s.verbose = true; }) },
            { "-h", "--help", "", "show this text", {}, flag ([] (S& s) { s.showHelp = true; }) },
            { "", "--version", "", "show the tool's version", {}, flag ([] (S& s) { s.showVersion = true; }) },
        };
    }

    // Returns null when no row has the name. Names are compared whole and case counts, so neither
    // --job nor -J is found.
    const ToolOptions::Option* optionNamed (const juce::String& name)
    {
        // Without the check for an empty short name, an empty argument would match the first row
        // that has none, --formats.
        for (const auto& option : ToolOptions::all())
            if (name == option.longName || (option.shortName.isNotEmpty() && name == option.shortName))
                return &option;

        return nullptr;
    }
}

// --timeout writes to timeoutSeconds and not to job.scanners, so the default is copied over here
// for a command line without that option.
ToolOptions::Settings::Settings()
{
    timeoutSeconds = job.scanners.timeoutMs / 1000;
    cacheFile = defaultCacheDirectory().getChildFile ("cache.json");
}

juce::File ToolOptions::defaultCacheDirectory()
{
   #if JUCE_WINDOWS
    // The same folder that the per-user VST3 folder is found under.
    const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", juce::File::getSpecialLocation (juce::File::windowsLocalAppData).getFullPathName());
    return juce::File (local).getChildFile ("TELVOR").getChildFile ("telvor-scan");
   #else
    // A relative or empty XDG_CACHE_HOME is passed over, so the default does not depend on the
    // folder the tool is started in.
    if (const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {}); juce::File::isAbsolutePath (xdg))
        return juce::File (xdg).getChildFile ("telvor-scan");

    return juce::File ("~/.cache/telvor-scan");
   #endif
}

const std::vector<ToolOptions::Option>& ToolOptions::all()
{
    // A local static is initialised once even when several threads arrive together, which lets
    // parse() and listed() be called from any of them.
    static const auto table = makeTable();
    return table;
}

// Works from left to right and stops at the first refusal. The settings then keep whatever was
// read before it, so they are complete only after success.
juce::Result ToolOptions::parse (const juce::StringArray& arguments, Settings& settings)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        auto name = arguments[i];
        std::optional<juce::String> attached;

        // Split at the first '=', so the value may contain more of them: --module-timeout=Synth=30
        // gives the value Synth=30. After "--cache=" the value is attached but empty, which is not
        // the same as missing.
        if (name.startsWith ("--") && name.containsChar ('='))
        {
            attached = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
        }
        else if (name.length() > 2 && name[0] == '-' && name[1] != '-')
        {
            // -j4 becomes -j and 4 because -j takes a value. Switches are not split, so -qv stays
            // whole and fails below as an unknown option.
            if (const auto* joined = optionNamed (name.substring (0, 2)); joined != nullptr && joined->valueName.isNotEmpty())
            {
                attached = name.substring (2);
                name = name.substring (0, 2);
            }
        }

        const auto* option = optionNamed (name);

        if (option == nullptr)
        {
            // A lone - counts as a path. A file whose name starts with - has to be given as
            // ./-name.
            if (name.startsWith ("-") && name != "-")
                return juce::Result::fail ("unknown option " + name);

            settings.paths.add (fromHere (name).getFullPathName());
            continue;
        }

        // Switches ignore their value, so without this check --quiet=0 would turn quiet on.
        if (option->valueName.isEmpty() && attached.has_value())
            return juce::Result::fail (name + " takes no value");

        if (option->valueName.isNotEmpty() && ! attached.has_value() && i + 1 >= arguments.size())
            return juce::Result::fail (name + " needs a value");

        // The ++i steps over the argument used as the value, so that it is not read again as an
        // option or a path; the check above makes sure there is one. It is taken whatever it looks
        // like: --cache --json makes --json the cache file.
        const auto value = option->valueName.isEmpty() ? juce::String() : attached.has_value() ? *attached : arguments[++i];

        // A reason that starts with ':' follows the option's name as a message of its own.
        if (const auto refused = option->apply (settings, value); refused.isNotEmpty())
            return juce::Result::fail (name + (refused.startsWithChar (':') ? refused : " " + refused));
    }

    return juce::Result::ok();
}

juce::String ToolOptions::listed()
{
    juce::String text;

    for (const auto& option : all())
    {
        // Six spaces stand in for a missing short name, as wide as "  -j, ", so the long names
        // line up.
        auto names = (option.shortName.isNotEmpty() ? "  " + option.shortName + ", " : juce::String ("      ")) + option.longName
                       + (option.valueName.isNotEmpty() ? " " + option.valueName : juce::String());

        // Names too long for their column take a line of their own.
        auto line = names.length() < helpIndent - 1 ? names.paddedRight (' ', helpIndent) : names + "\n" + juce::String::repeatedString (" ", helpIndent);

        // A label and what follows it stay on one line: "default: 1024".
        auto words = juce::StringArray::fromTokens (option.help, " ", {});

        // Starts at the last word but one, so there is a next word to join, and goes backwards, so
        // removing that word does not move the ones still to be looked at.
        for (int i = words.size() - 1; --i >= 0;)
        {
            if (words[i].endsWithChar (':'))
            {
                words.set (i, words[i] + " " + words[i + 1]);
                words.remove (i + 1);
            }
        }

        for (const auto& word : words)
        {
            // The characters since the last line break. Without a break lastIndexOfChar gives -1,
            // and this comes to the whole length.
            const auto lastLineLength = line.length() - line.lastIndexOfChar ('\n') - 1;

            // A line breaks only if a word already stands on it, or a very long word would leave
            // an empty line above itself. At 85 characters a word of 6 still fits (85 + 1 + 6 =
            // 92), and one of 7 moves down.
            if (lastLineLength + 1 + word.length() > helpWidth && lastLineLength > helpIndent)
                line += "\n" + juce::String::repeatedString (" ", helpIndent);
            else if (lastLineLength > helpIndent)
                line += " ";

            line += word;
        }

        text += line + "\n";
    }

    return text;
}
