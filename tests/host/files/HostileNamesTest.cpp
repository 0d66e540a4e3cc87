#include "TestSupport.h"

#include <telvor_scanner_host/boundary/NativePath.h>

// A file's name is any bytes the system allows (on Windows any 16-bit units): names that are
// not text reach the host from every folder it searches.

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // Names that are not text: bytes that are not UTF-8 on Linux, an unpaired surrogate on
    // Windows. Each is the start of a file name, followed by text.
    struct NotText
    {
        NativePath::Name name;
        juce::String shown;    // as a report shows it
    };

    std::vector<NotText> namesThatAreNotText()
    {
       #if JUCE_WINDOWS
        return { { std::wstring (L"x") + (wchar_t) 0xd800, "x\\uD800" },
                 { std::wstring (L"y") + (wchar_t) 0xdfff + L"z", "y\\uDFFFz" } };
       #else
        return { { "x\xed\xa0\x80", "x\\xED\\xA0\\x80" },                  // an encoded surrogate
                 { "y\xf7\xbf\xbf\xbf", "y\\xF7\\xBF\\xBF\\xBF" } };        // past U+10FFFF
       #endif
    }

    NativePath::Name asName (const juce::String& text)     { return NativePath::fromText (text); }

    // Wine keeps every name as UTF-8 on the Linux side, where an unpaired surrogate cannot be
    // written: there the names cannot be made at all.
    bool namesThatAreNotTextCanBeMade (const juce::File& folder)
    {
       #if JUCE_WINDOWS
        const auto probe = NativePath (folder).getChild (namesThatAreNotText().front().name);

        if (! createNativeFile (probe, "") && runningUnderWine())
            return false;

        removeNativeFile (probe);
       #else
        juce::ignoreUnused (folder);
       #endif

        return true;
    }

    // Renames a copied bundle and the module inside it to a name that need not be text.
    void renameBundle (const juce::File& bundle, const NativePath::Name& newName)
    {
        const auto module = moduleBinary (bundle);
        EXPECT_TRUE (renameNative (NativePath (module), NativePath (module.getParentDirectory()).getChild (newName + asName (module.getFileExtension()))));
        EXPECT_TRUE (renameNative (NativePath (bundle), NativePath (bundle.getParentDirectory()).getChild (newName + asName (".vst3"))));
    }
}

TEST (HostileNames, NamesThatAreNotTextNeitherCrashTheHostNorDamageWhatItWrites)
{
    // Beside a module: a file whose name is not text (the framework's own listing wrote past
    // its buffer on it), bundles named so, and a folder named so with a module inside.
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Honest");

    if (! namesThatAreNotTextCanBeMade (plugins))
        GTEST_SKIP() << "Wine cannot make a name with an unpaired surrogate (NativePath's reading of them is tested on its own)";

    const NativePath folder (plugins);
    const auto names = namesThatAreNotText();

   #if JUCE_WINDOWS
    const auto notes = std::wstring (L"notes-") + (wchar_t) 0xdc00 + std::wstring (230, L'B') + L".txt";
    const auto oddFolder = std::wstring (L"folder-") + (wchar_t) 0xdbff;
   #else
    const auto notes = std::string ("notes-\x80") + std::string (230, 'B') + ".txt";
    const auto oddFolder = std::string ("folder-\xff");
   #endif

    ASSERT_TRUE (createNativeFile (folder.getChild (notes), "not a module"));
    ASSERT_TRUE (createNativeFolder (folder.getChild (oddFolder)));

    juce::StringArray shownNotText;

    for (const auto& n : names)
    {
        renameBundle (copyBundle (fixtureBundle ("FixtureThree"), plugins, "Renamed"), n.name);
        shownNotText.add (plugins.getFullPathName() + juce::File::getSeparatorString() + n.shown + ".vst3");
    }

    // Inside a folder whose name is not text, a module whose own name is.
    const auto inside = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Inside");
    ASSERT_TRUE (renameNative (NativePath (inside), folder.getChild (oddFolder).getChild (asName ("Inside.vst3"))));
    shownNotText.add (plugins.getFullPathName() + juce::File::getSeparatorString()
                      + NativePath::toDisplayText (oddFolder) + juce::File::getSeparatorString() + "Inside.vst3");

    const auto cacheFile = work.get().getChildFile ("cache.json");
    const auto json = work.get().getChildFile ("report.json");
    const auto xml = work.get().getChildFile ("list.xml");
    const juce::StringArray arguments { "--cache", cacheFile.getFullPathName(), "--json", json.getFullPathName(),
                                        "--xml", xml.getFullPathName(), plugins.getFullPathName() };

    for (const auto run : { 1, 2 })
    {
        SCOPED_TRACE ("run " + juce::String (run));
        const auto tool = runScanTool (arguments);

        // Scanned, or named escaped as a module that cannot be; the run goes on either way.
        EXPECT_EQ (tool.status, 1) << tool.output;
        EXPECT_TRUE (tool.output.contains (run == 2 ? "1 from the cache" : "0 from the cache")) << tool.output;
        EXPECT_FALSE (tool.output.contains ("could not be read")) << tool.output;

        for (const auto& shown : shownNotText)
            EXPECT_TRUE (tool.output.contains ("FAILED (error): " + shown + ": its path is not valid text")) << shown << "\n" << tool.output;

        // What the host wrote is UTF-8, and each reads back: the cache, the JSON report and
        // the plug-in list, which standard parsers read too.
        for (const auto& written : { cacheFile, json, xml })
        {
            juce::MemoryBlock bytes;
            ASSERT_TRUE (written.loadFileAsData (bytes));
            EXPECT_TRUE (Utf8Text::isValid (static_cast<const char*> (bytes.getData()), bytes.getSize())) << written.getFileName();
        }

        const auto report = juce::JSON::parse (json);
        ASSERT_EQ (report["files"].size(), 1 + shownNotText.size()) << tool.output;
        expectWellFormedXml (xml);

        const auto parsed = juce::parseXML (xml);
        ASSERT_NE (parsed, nullptr);
        juce::KnownPluginList list;
        list.recreateFromXml (*parsed);
        EXPECT_EQ (list.getNumTypes(), 3);
        EXPECT_EQ (list.getBlacklistedFiles().size(), shownNotText.size());
    }
}

TEST (HostileNames, AHostWhoseVst3FormatIsOursSurvivesAFolderOfNamesThatAreNotText)
{
    // The framework's own search for plug-in files crashes on such a name, in process and out
    // alike; the host's list, scanned out of process with our format's search, lists the
    // module beside them.
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Honest");

    if (! namesThatAreNotTextCanBeMade (plugins))
        GTEST_SKIP() << "Wine cannot make a name with an unpaired surrogate (NativePath's reading of them is tested on its own)";

    for (const auto& n : namesThatAreNotText())
    {
        ASSERT_TRUE (createNativeFile (NativePath (plugins).getChild (n.name + asName (".txt")), "not a module"));
        renameBundle (copyBundle (fixtureBundle ("FixtureThree"), plugins, "Renamed"), n.name);
    }

    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = work.get().getChildFile ("logs");

    juce::KnownPluginList list;
    list.setCustomScanner (std::make_unique<OutOfProcessPluginScanner> (options));
    SafeSearchVST3Format format;
    juce::PluginDirectoryScanner scanner (list, format, juce::FileSearchPath (plugins.getFullPathName()), true, juce::File());

    for (juce::String name; scanner.scanNextFile (true, name);) {}

    EXPECT_EQ (list.getNumTypes(), 3);
    EXPECT_TRUE (list.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (scanner.getFailedFiles().isEmpty());
}

TEST (HostileNames, ANameThatIsNotTextIsShownEscapedAndNeverTakenForText)
{
    // What the host makes of a name as the system spells it: text where it is, escapes where
    // it is not, so that two names that differ there still look different.
    struct Row { NativePath::Name name; bool isText; juce::String shown; };

   #if JUCE_WINDOWS
    const Row rows[] =
    {
        { L"plain.vst3",                                           true,  "plain.vst3" },
        { std::wstring (L"pair ") + (wchar_t) 0xd83d + (wchar_t) 0xde00, true, juce::String::fromUTF8 ("pair \xf0\x9f\x98\x80") },
        { std::wstring (L"high ") + (wchar_t) 0xd800,             false, "high \\uD800" },
        { std::wstring (L"low ") + (wchar_t) 0xdc00 + L" end",    false, "low \\uDC00 end" },
        { std::wstring (L"reversed ") + (wchar_t) 0xdc00 + (wchar_t) 0xd800, false, "reversed \\uDC00\\uD800" },
    };
   #else
    const Row rows[] =
    {
        { "plain.vst3",                     true,  "plain.vst3" },
        { "caf\xc3\xa9",                     true,  juce::String::fromUTF8 ("caf\xc3\xa9") },
        { "latin-1 caf\xe9",                 false, "latin-1 caf\\xE9" },
        { "surrogate \xed\xa0\x80",          false, "surrogate \\xED\\xA0\\x80" },
        { "past U+10FFFF \xf7\xbf\xbf\xbf",  false, "past U+10FFFF \\xF7\\xBF\\xBF\\xBF" },
        { "overlong \xc0\xaf",               false, "overlong \\xC0\\xAF" },
        { "cut \xe2\x82",                    false, "cut \\xE2\\x82" },
    };
   #endif

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.shown);
        EXPECT_EQ (NativePath::isText (row.name), row.isText);
        EXPECT_EQ (NativePath::toDisplayText (row.name), row.shown);
        EXPECT_TRUE (Utf8Text::isValid (NativePath::toDisplayText (row.name).toRawUTF8(), NativePath::toDisplayText (row.name).getNumBytesAsUTF8()));
    }
}
