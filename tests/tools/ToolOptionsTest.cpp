#include "TestSupport.h"

#include "tools/ToolOptions.h"

using namespace telvor;

namespace
{
    // The README's table of telvor-scan's options: for each row, the names its first cell gives
    // (each in backquotes, a value's name after a space) and the whole row.
    std::vector<std::pair<juce::StringArray, juce::String>> readmeOptionRows()
    {
        std::vector<std::pair<juce::StringArray, juce::String>> rows;
        const auto lines = juce::StringArray::fromLines (sourceFile ("README.md").loadFileAsString());
        const auto header = lines.indexOf ("| option | what it does |");

        for (int i = header + 2; header >= 0 && i < lines.size() && lines[i].startsWith ("|"); ++i)
        {
            const auto firstCell = lines[i].fromFirstOccurrenceOf ("|", false, false).upToFirstOccurrenceOf ("|", false, false);
            juce::StringArray names;

            for (auto rest = firstCell; rest.contains ("`");)
            {
                const auto quoted = rest.fromFirstOccurrenceOf ("`", false, false).upToFirstOccurrenceOf ("`", false, false);
                names.add (quoted.upToFirstOccurrenceOf (" ", false, false));
                rest = rest.fromFirstOccurrenceOf ("`", false, false).fromFirstOccurrenceOf ("`", false, false);
            }

            rows.emplace_back (names, lines[i]);
        }

        return rows;
    }
}

// The help and the parser read one table; the README's table is written by hand, so it is held
// to the same one: every option in it, with the tool's own default, and no option the tool
// does not have.
TEST (ToolOptions, TheReadmesTableNamesEveryOptionWithItsDefault)
{
    const auto rows = readmeOptionRows();
    ASSERT_GT (rows.size(), 10u) << "the README's table of options was not found";

    for (const auto& option : ToolOptions::all())
    {
        SCOPED_TRACE (option.longName.toStdString());
        const auto row = std::find_if (rows.begin(), rows.end(), [&] (const auto& r)
        {
            return r.first.contains (option.longName) || (option.shortName.isNotEmpty() && r.first.contains (option.shortName));
        });

        ASSERT_NE (row, rows.end()) << "the README's table has no row for it";

        if (option.defaultValue.isNotEmpty())
        {
            EXPECT_TRUE (row->second.contains ("default " + option.defaultValue) || row->second.contains ("default: " + option.defaultValue))
                << row->second << "\n  the tool's default is " << option.defaultValue;
        }
    }

    for (const auto& [names, row] : rows)
        for (const auto& name : names)
            EXPECT_TRUE (std::any_of (ToolOptions::all().begin(), ToolOptions::all().end(), [&] (const auto& o)
                                      { return o.longName == name || o.shortName == name; }))
                << name << ", in the README's table, is not an option of the tool";
}

// One table drives both: each option is read by its names, and each is in the help.
TEST (ToolOptions, EachOptionIsReadByItsNamesAndListedInTheHelp)
{
    const auto help = ToolOptions::listed();

    for (const auto& option : ToolOptions::all())
    {
        SCOPED_TRACE (option.longName.toStdString());
        EXPECT_TRUE (help.contains (option.longName));

        juce::StringArray names { option.longName };

        if (option.shortName.isNotEmpty())
            names.add (option.shortName);

        for (const auto& name : names)
        {
            juce::StringArray arguments { name };

            if (option.valueName.isNotEmpty())
                arguments.add (option.longName == "--formats" ? "CLAP" : option.valueName == "PATTERN=SECONDS" ? "X*=3" : "7");

            ToolOptions::Settings settings;
            const auto parsed = ToolOptions::parse (arguments, settings);
            EXPECT_TRUE (parsed.wasOk()) << name << ": " << parsed.getErrorMessage();
            EXPECT_TRUE (settings.paths.isEmpty()) << name << " was taken for a path";
        }
    }
}
