/*
 * Builds small trees of files, folders and links in a temporary directory and compares the paths
 * ModuleFinder returns for them with the paths expected. The modules made by hand are empty or
 * hold a single letter, so what is checked is how paths are found and named, not what a module
 * contains. The finder's list is compared as it comes while the expected one is sorted first, so
 * its order is checked too. Link handling is tested off Windows, the mapping of a bundle to its
 * module file on Windows, and CLAP modules, format names and default folders on both.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/files/ModuleFinder.h>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

using namespace telvor;
using namespace telvor::detail;

namespace
{
   #if ! JUCE_WINDOWS
    void makeLink (const juce::File& link, const juce::File& target)
    {
        // symlink takes the target first and does not ask whether it exists, which the broken link
        // below relies on. A failed ASSERT leaves only this helper: the test that called it runs
        // on.
        ASSERT_EQ (symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0) << link.getFullPathName();
    }
   #endif
}

#if ! JUCE_WINDOWS
// Folder links are a POSIX matter; the bundles that Windows maps to their module files are
// covered by the scans there.
TEST (ModuleFinder, FindsBundlesAndModuleFilesAndEndsFolderLoops)
{
    TemporaryDirectory work;
    const auto root = work.get().getChildFile ("root");
    // Beside root, not in it: a search of root gets here only through a link.
    const auto outside = work.get().getChildFile ("outside");

    ASSERT_TRUE (root.getChildFile ("One.vst3/Contents/x86_64-linux").createDirectory());
    ASSERT_TRUE (root.getChildFile ("One.vst3/Contents/Resources/Inner.vst3").create());   // inside a bundle: not searched
    ASSERT_TRUE (root.getChildFile ("Two.VST3").create());                                  // a module file, in any case
    ASSERT_TRUE (root.getChildFile ("readme.txt").create());                                // not a module
    // create() makes missing parent folders too, and the link deeper/back below needs this one to
    // exist.
    ASSERT_TRUE (root.getChildFile ("deeper/Three.vst3").create());
    ASSERT_TRUE (root.getChildFile (".vst3/Five.vst3").create());                          // a folder named as ~/.vst3 is
    ASSERT_TRUE (outside.getChildFile ("Four.vst3").create());
    makeLink (root.getChildFile ("loop"), root);                       // leads back to where it is
    makeLink (root.getChildFile ("deeper/back"), root);                // a longer way back
    makeLink (root.getChildFile ("linked"), outside);                  // a folder elsewhere
    makeLink (root.getChildFile ("broken.vst3"), work.get().getChildFile ("nowhere"));

    // The root is given twice and must add nothing the second time; a path that does not exist
    // adds nothing and does not stop the search.
    const auto found = ModuleFinder::findModules ({ root.getFullPathName(),
                                                    outside.getChildFile ("Four.vst3").getFullPathName(),
                                                    root.getFullPathName(),
                                                    work.get().getChildFile ("missing").getFullPathName() });

    // Four.vst3 is expected twice, by its own path and by the one through the link: one file
    // reached by two paths counts as two modules. Nothing is expected below loop or deeper/back,
    // nor the link that leads nowhere.
    const juce::StringArray expected { outside.getChildFile ("Four.vst3").getFullPathName(),
                                       root.getChildFile ("One.vst3").getFullPathName(),
                                       root.getChildFile ("Two.VST3").getFullPathName(),
                                       root.getChildFile ("deeper/Three.vst3").getFullPathName(),
                                       root.getChildFile (".vst3/Five.vst3").getFullPathName(),
                                       root.getChildFile ("linked/Four.vst3").getFullPathName() };

    auto sortedExpected = expected;
    // Sorted with case respected, so capitals come before small letters: below root the order is
    // .vst3/Five.vst3, One.vst3, Two.VST3, deeper/Three.vst3, linked/Four.vst3.
    sortedExpected.sort (false);
    EXPECT_EQ (found, sortedExpected);
}
#endif

#if JUCE_WINDOWS
TEST (ModuleFinder, OnWindowsABundleStandsForItsModuleFile)
{
    TemporaryDirectory work;
    const auto& root = work.get();
    const auto bundle = copyBundle (fixtureBundle ("FixtureThree"), root, "One");
    ASSERT_TRUE (root.getChildFile ("Linux Only.vst3/Contents/x86_64-linux").createDirectory());   // no module for Windows
    ASSERT_TRUE (root.getChildFile ("Single.vst3").create());                                       // a module file
    ASSERT_TRUE (root.getChildFile ("readme.txt").create());

    // The bundle, and its module file given on its own, are one module.
    const auto found = ModuleFinder::findModules ({ root.getFullPathName(), bundle.getFullPathName(), moduleToScan (bundle).getFullPathName() });

    // Three ways to the copied bundle give one entry, named by its module file. A bundle with no
    // module for Windows keeps the path of its folder, so it is still reported.
    juce::StringArray expected { moduleToScan (bundle).getFullPathName(),
                                 root.getChildFile ("Linux Only.vst3").getFullPathName(),
                                 root.getChildFile ("Single.vst3").getFullPathName() };
    expected.sort (false);
    EXPECT_EQ (found, expected);
}
#endif

// Where the host looks for CLAP modules, and what it takes for one.
TEST (ModuleFinder, FindsClapModulesWhereTheFormatsSay)
{
    TemporaryDirectory work;
    const auto root = work.get();
    ASSERT_TRUE (root.getChildFile ("A.clap").replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("Upper.CLAP").replaceWithText ("x"));
    // A folder whose whole name is the extension is searched, not taken for a module, on macOS as
    // well.
    ASSERT_TRUE (root.getChildFile (".clap").createDirectory());
    ASSERT_TRUE (root.getChildFile (".clap/Inner.clap").replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("B.vst3").createDirectory());
    // On macOS this folder is itself the module and its inside is not listed; elsewhere it is a
    // plain folder, and the file in it is the module.
    ASSERT_TRUE (root.getChildFile ("Folder.clap").createDirectory());
    ASSERT_TRUE (root.getChildFile ("Folder.clap/InFolder.clap").replaceWithText ("x"));

    const auto at = [&] (const char* path) { return root.getChildFile (path).getFullPathName(); };

    struct Case { const char* what; std::vector<ModuleFormat> formats; juce::StringArray expected; };
    const Case cases[] =
    {
        { "VST3 only", { ModuleFormat::vst3 }, { at ("B.vst3") } },
       #if JUCE_MAC
        { "CLAP only", { ModuleFormat::clap }, { at (".clap/Inner.clap"), at ("A.clap"), at ("Folder.clap"), at ("Upper.CLAP") } },
       #else
        { "CLAP only", { ModuleFormat::clap }, { at (".clap/Inner.clap"), at ("A.clap"), at ("Folder.clap/InFolder.clap"), at ("Upper.CLAP") } },
       #endif
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Sorted as a copy, since the rows are const and the second is used again below.
        auto expected = c.expected;
        expected.sort (false);
        EXPECT_EQ (ModuleFinder::findModules ({ root.getFullPathName() }, nullptr, true, c.formats), expected);
    }

    EXPECT_EQ (ModuleFormat::ofModule (at ("A.clap")).getName(), "CLAP");
    EXPECT_EQ (ModuleFormat::ofModule (at ("Upper.CLAP")).getName(), "CLAP");
    EXPECT_EQ (ModuleFormat::ofModule (at ("B.vst3")).getName(), "VST3");
    // Names are matched in any case: "clap" finds the format that calls itself "CLAP". An unknown
    // name gives an empty optional, not a default format.
    EXPECT_EQ (ModuleFormat::named ("clap"), std::optional<ModuleFormat> (ModuleFormat::clap));
    EXPECT_EQ (ModuleFormat::named ("VST3"), std::optional<ModuleFormat> (ModuleFormat::vst3));
    EXPECT_FALSE (ModuleFormat::named ("AU").has_value());

    // The finder looks for every format unless it is told otherwise.
    auto both = juce::StringArray (at ("B.vst3"));
    // Takes the CLAP row by its index, so that row must stay second in the table.
    both.addArray (cases[1].expected);
    both.sort (false);
    EXPECT_EQ (ModuleFinder::findModules ({ root.getFullPathName() }), both);

    // CLAP_PATH's folders come first, then the standard ones, for all users and for this one; a
    // relative entry is no folder, and is not taken from wherever the host happens to run.
   #if JUCE_WINDOWS
    const auto separator = ";";
   #else
    const auto separator = ":";
   #endif
    juce::StringArray folders;

    {
        // The folders are read inside this block, while the variable object lives. Neither "one"
        // nor "two" was created above: an entry is listed whether or not it exists.
        const EnvironmentVariable clapPath (ClapModule::pathVariable, at ("one") + separator + "relative" + separator + at ("two"));
        folders = ModuleFinder::defaultLocations ({ ModuleFormat::clap });
    }

   #if JUCE_WINDOWS
    const auto variable = [] (const char* name) { return juce::SystemStats::getEnvironmentVariable (name, {}); };
    // Were either variable empty, the expected path would shrink to its fixed tail, such as
    // "\CLAP", so the test stops here instead.
    ASSERT_TRUE (variable ("CommonProgramFiles").isNotEmpty() && variable ("LOCALAPPDATA").isNotEmpty());
    const juce::StringArray standard { variable ("CommonProgramFiles") + "\\CLAP", variable ("LOCALAPPDATA") + "\\Programs\\Common\\CLAP" };
   #else
    const juce::StringArray standard { juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".clap").getFullPathName(),
                                       "/usr/lib/clap", "/usr/local/lib/clap" };
   #endif
    // Not sorted, unlike the module lists above: the order is the order of search. Off Windows
    // that makes five entries, one and two before the three standard folders.
    auto expected = juce::StringArray (at ("one"), at ("two"));
    expected.addArray (standard);
    EXPECT_EQ (folders, expected);
    EXPECT_FALSE (ModuleFinder::defaultLocations ({ ModuleFormat::vst3 }).contains (at ("one")));
}
