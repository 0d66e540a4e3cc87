/*
 * Runs the scan tool on files that are awkward, damaged or changed between runs, and checks its
 * exit status and what it prints. Each test builds its files in a temporary folder and keeps the
 * cache there too, so the tests share no state. Two of them also load the cache afterwards, to
 * count its entries apart from what the tool says. The expected texts are pieces of the tool's
 * messages, so a change of wording there has to be made here as well. The tests that need links or
 * file owners are left out on Windows.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <array>
#include <filesystem>
#include <future>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
#endif

// Files on disk are input the host does not control either: bundles with links in them, a
// cache that two runs share, a module replaced behind the cache's back, a damaged cache, and
// the folders that hold the scanners' logs.

namespace
{
    // Goes through UTF-8, so that names outside ASCII reach std::filesystem unchanged.
    std::filesystem::path pathOf (const juce::File& file)
    {
        return std::filesystem::u8path (file.getFullPathName().toStdString());
    }

    // One scanner at a time, and a cache inside the test's own folder. The logs test relies on
    // this place too: it expects scanner-logs beside the cache.
    juce::StringArray standardArguments (const juce::File& work)
    {
        return { "-j", "1", "--cache", work.getChildFile ("cache.json").getFullPathName() };
    }
}

#if ! JUCE_WINDOWS
// A walk that followed these links would go round through Contents/back again and again, so both
// the fingerprint and the scan are held to a time.
TEST (HostileFiles, ABundleWhoseFoldersLinkToThemselvesIsScannedAndKeyedInBoundedTime)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto bundle = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Loops");

    // A folder inside that leads back to the bundle, and one that leads to itself.
    std::filesystem::create_directory_symlink (pathOf (bundle), pathOf (bundle.getChildFile ("Contents/back")));
    // The target is relative to the link's own folder, so Contents/self names itself and cannot be
    // resolved.
    std::filesystem::create_directory_symlink ("self", pathOf (bundle.getChildFile ("Contents/self")));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Timed by itself first, so that a slow walk shows up here and not only as a slow run of the
    // tool.
    const auto fingerprint = ModuleFingerprint::of (bundle.getFullPathName());
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
    EXPECT_TRUE (fingerprint.contains (" bundle ")) << fingerprint;

    auto arguments = standardArguments (work.get());
    arguments.add (plugins.getFullPathName());
    const auto run = runScanTool (arguments, {}, 30000);
    EXPECT_EQ (run.status, 0) << run.output;
    // A count of 1 also shows that the module was not found a second time through the link back to
    // its bundle.
    EXPECT_TRUE (run.output.contains ("1 modules, 3 plug-ins")) << run.output;
    EXPECT_LT (run.seconds, 10.0);

    // The cache keys it the same way the next time.
    const auto again = runScanTool (arguments, {}, 30000);
    // Nothing changed between the runs, so a miss would mean that the links make the fingerprint
    // differ from one time to the next.
    EXPECT_TRUE (again.output.contains ("1 from the cache")) << again.output;
}
#endif

// Both runs start with no cache and find the same 60 modules. If each wrote its results without
// regard to the other, the later one could overwrite entries of the earlier. The number matters:
// with very few modules one run could be over before the other starts, and no one would have to
// wait.
TEST (HostileFiles, TwoScansOfOneCacheAtOnceLoseNothing)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    constexpr int numModules = 60;

    for (int i = 0; i < numModules; ++i)
        copyBundle (fixtureBundle ("FixtureThree"), plugins, "Copy" + juce::String (i));

    auto arguments = standardArguments (work.get());
    arguments.add (plugins.getFullPathName());

    // std::launch::async gives each run a thread of its own; a deferred call would start only in
    // get(), one after the other. The lambdas use arguments by reference, which holds because both
    // results are fetched before it goes out of scope.
    auto first = std::async (std::launch::async, [&] { return runScanTool (arguments, {}, 120000); });
    auto second = std::async (std::launch::async, [&] { return runScanTool (arguments, {}, 120000); });
    const auto a = first.get(), b = second.get();

    EXPECT_EQ (a.status, 0) << a.output;
    EXPECT_EQ (b.status, 0) << b.output;

    // One of them waited for the other, and said so.
    const auto waited = juce::String ("waiting for another scan that uses the cache");
    // Comparing the two with != demands that exactly one run waited: it fails when both did and
    // when neither did.
    EXPECT_TRUE (a.output.contains (waited) != b.output.contains (waited)) << a.output << "\n" << b.output;

    const auto third = runScanTool (arguments, {}, 120000);
    EXPECT_TRUE (third.output.contains (juce::String (numModules) + " from the cache")) << third.output;

    // Read directly as well: 60 entries, so none was lost and the modules that both runs saw are
    // not held twice.
    ScanCache cache (work.get().getChildFile ("cache.json"), "any");
    ASSERT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), (size_t) numModules);
}

// In the first two cases size and modification time stay as they were, so a cache that looked only
// at those would return the old result. There the plug-in count shows that the new library was
// scanned. The grown library still has its three plug-ins, so only "0 from the cache" tells that
// case apart.
TEST (HostileFiles, AModuleReplacedBehindTheCachesBackIsScannedAgain)
{
    // Another module's library put in the place of this one's, with the same size and the
    // same modification time, to the nanosecond: by a rename, and by writing over it. And the
    // same library grown, its modification time kept.
    enum class Change { renamedOver, writtenOver, grown };
    struct Case { const char* what; Change change; const char* found; };
    const Case cases[] = { { "renamed over it", Change::renamedOver, "1 without plug-ins" },
                           { "written over it", Change::writtenOver, "1 without plug-ins" },
                           { "grown",           Change::grown,       "1 modules, 3 plug-ins" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TemporaryDirectory work;
        const auto plugins = work.get().getChildFile ("plugins");
        ASSERT_TRUE (plugins.createDirectory());
        const auto bundle = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Module");
        const auto library = moduleBinary (bundle);

        juce::MemoryBlock replacement;
        ASSERT_TRUE (moduleBinary (fixtureBundle ("FixtureEmpty")).loadFileAsData (replacement));
        // One size for both libraries, larger than either: with 100000 and 80000 bytes, both are
        // padded to 104096.
        const auto size = juce::jmax ((size_t) library.getSize(), replacement.getSize()) + 4096;

        // Bytes after the end of a shared library are never loaded; they only make it bigger.
        const auto padTo = [] (juce::MemoryBlock block, size_t bytes) { block.setSize (bytes, true); return block; };
        // The library is padded before the first scan, so the cache already knows it at its final
        // size.
        juce::MemoryBlock original;
        ASSERT_TRUE (library.loadFileAsData (original));
        ASSERT_TRUE (library.replaceWithData (padTo (original, size).getData(), size));

        auto arguments = standardArguments (work.get());
        arguments.add (plugins.getFullPathName());
        ASSERT_TRUE (runScanTool (arguments).output.contains ("1 modules, 3 plug-ins"));

        // Taken after the first scan and put back after the change below, since each way of
        // changing the library may set a new time.
        const auto modified = std::filesystem::last_write_time (pathOf (library));
        const auto padded = padTo (replacement, size);

        if (c.change == Change::writtenOver)
        {
            // The stream opens an existing file at its end, hence the move to 0. The new bytes
            // cover all the old ones, as the sizes are equal. The stream is closed at the end of
            // this block, before the time is put back; a later flush would change it again.
            juce::FileOutputStream out (library);
            ASSERT_TRUE (out.openedOk());
            out.setPosition (0);
            out.write (padded.getData(), padded.getSize());
        }
        else if (c.change == Change::renamedOver)
        {
            // Written in the same folder first, so that moving it is a rename and puts a different
            // file under the library's name.
            const auto other = library.getSiblingFile ("replacement");
            ASSERT_TRUE (other.replaceWithData (padded.getData(), padded.getSize()));
            ASSERT_TRUE (other.moveFileTo (library));
        }
        else
        {
            // Four bytes more with the old time put back: only the size and the contents differ.
            ASSERT_TRUE (library.appendData ("more", 4));
        }

        std::filesystem::last_write_time (pathOf (library), modified);
        // Checks the disguise itself. If the size or the time had slipped, a new scan would prove
        // nothing about the cache.
        ASSERT_EQ ((size_t) library.getSize(), c.change == Change::grown ? size + 4 : size);
        ASSERT_TRUE (std::filesystem::last_write_time (pathOf (library)) == modified);

        const auto again = runScanTool (arguments);
        EXPECT_TRUE (again.output.contains ("0 from the cache")) << again.output;
        EXPECT_TRUE (again.output.contains (c.found)) << again.output;
    }
}

// Each case fills cache.json with something unreadable and expects the tool to name the reason,
// scan the module anyway and leave a good cache behind. An unreadable cache is not a failure: the
// exit status stays 0.
TEST (HostileFiles, ADamagedCacheIsSetAsideAndTheToolGoesOn)
{
    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");
    const auto module = fixtureBundle ("FixtureThree").getFullPathName();

    juce::MemoryBlock binary;
    // A fixed seed, so every run of the test gets the same bytes.
    juce::Random random (42);

    for (int i = 0; i < 100000; ++i)
        binary.append (std::array<char, 1> { (char) random.nextInt (256) }.data(), 1);

    struct Case { const char* what; std::function<void()> write; const char* reason; };

    // The lambdas run only at c.write() and use cacheFile and binary by reference. The 40 digits
    // are more than a 64-bit integer can hold, and the last case is one byte over the largest size
    // accepted.
    const Case cases[] =
    {
        { "nested 300,000 deep", [&] { cacheFile.replaceWithText (juce::String::repeatedString ("[", 300000)); }, "is nested more than 64 levels deep" },
        { "binary",              [&] { cacheFile.replaceWithData (binary.getData(), binary.getSize()); },       "is not UTF-8 text" },
        { "cut short",           [&] { cacheFile.replaceWithText ("{ \"format\": 1, \"entries\": [ { \"key\": \"a"); }, "is not valid JSON" },
        { "a number too long",   [&] { cacheFile.replaceWithText ("{ \"format\": 1, \"entries\": [], \"x\": " + juce::String::repeatedString ("5", 40) + " }"); },
                                 "holds a number too long to read" },
        // The parser reads the digits after "-" even when a quote comes first, and takes
        // strings in single quotes too: digits that look quoted may still be read as a number.
        { "a minus before a string", [&] { cacheFile.replaceWithText ("{ \"format\": 1, \"entries\": [], \"x\": -\"" + juce::String::repeatedString ("5", 40) + "\" }"); },
                                 "holds a minus sign without a number" },
        { "a number after a quote in single quotes",
                                 [&] { cacheFile.replaceWithText ("{ \"format\": 1, \"entries\": [], \"x\": [ '\"', " + juce::String::repeatedString ("5", 40) + ", '\"' ] }"); },
                                 "holds a number too long to read" },
        { "huge",                [&] { cacheFile.create(); std::filesystem::resize_file (pathOf (cacheFile), ScanCache::maxFileBytes + 1); },
                                 "is larger than" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.write();

        // The module is given by its path, so the run finds just this one and the new cache must
        // hold exactly one entry.
        const auto run = runScanTool ({ "--cache", cacheFile.getFullPathName(), module });
        EXPECT_EQ (run.status, 0) << run.output;
        EXPECT_TRUE (run.output.contains ("the cache " + cacheFile.getFullPathName() + " could not be read (it " + c.reason)) << run.output;
        EXPECT_TRUE (run.output.contains ("1 modules, 3 plug-ins")) << run.output;

        // The new cache holds the scan; what was there before is kept beside it.
        ScanCache cache (cacheFile, "any");
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.size(), 1u);

        // Cleared away so that files set aside do not pile up from case to case.
        for (const auto& kept : work.get().findChildFiles (juce::File::findFiles, false, "cache.json.unreadable*"))
            kept.deleteFile();
    }

    // A journal line of any shape is passed over, and the whole ones after it are kept.
    ScanResult stored;
    // A file the scans above did not see, so its entry adds to the cache and does not replace one.
    stored.file = work.get().getChildFile ("Other.vst3").getFullPathName();
    stored.status = ScanResult::Status::noPlugins;
    // Nothing owns the object until the juce::var further down takes it, and the var then deletes
    // it.
    auto* entry = new juce::DynamicObject();
    entry->setProperty ("key", "any key");
    entry->setProperty ("result", stored.toJson());

    // The random bytes may contain line breaks and so make several bad lines. The good entry is
    // written on one line, as the journal is read line by line.
    juce::MemoryOutputStream lines;
    lines << juce::String::repeatedString ("{", 100000) << "\n";
    lines.write (binary.getData(), 1000);
    lines << "\n" << juce::JSON::toString (juce::var (entry), true) << "\n";
    ASSERT_TRUE (cacheFile.getSiblingFile ("cache.json.journal").replaceWithData (lines.getData(), lines.getDataSize()));

    // One entry comes from the cache.json that the last case left behind and one from the journal:
    // 1 + 1 = 2. Loading still succeeds, although the lines before the good one cannot be read.
    ScanCache cache (cacheFile, "any");
    EXPECT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), 2u);
}

#if ! JUCE_WINDOWS
TEST (HostileFiles, TheLogsFolderIsPrivateAndPruningTouchesOnlyOurOwnFoldersNeverThroughALink)
{
    TemporaryDirectory work;
    const auto logs = work.get().getChildFile ("scanner-logs");
    const auto outside = work.get().getChildFile ("outside");
    ASSERT_TRUE (outside.getChildFile ("precious.txt").create());

    // Made by someone who left it open to all: it is made private.
    ASSERT_TRUE (logs.createDirectory());
    // Set explicitly, because the umask may take bits away from a newly created folder.
    chmod (logs.getFullPathName().toRawUTF8(), 0777);

    // Names close to those of the tool's own folders, but not of the form scanner-number-number:
    // letters, a third part, nothing after the dash, and another word. They have to survive.
    const juce::StringArray kept { "scanner-abc", "scanner-1-2-x", "scanner-", "other" };

    for (const auto& name : kept)
        ASSERT_TRUE (logs.getChildFile (name).createDirectory());

    // Both names have the right form, but the second is a link to outside. The link has to go
    // while the folder it leads to keeps its contents.
    ASSERT_TRUE (logs.getChildFile ("scanner-123-4").createDirectory());
    std::filesystem::create_directory_symlink (pathOf (outside), pathOf (logs.getChildFile ("scanner-9-9")));

    auto arguments = standardArguments (work.get());
    arguments.add (fixtureBundle ("FixtureThree").getFullPathName());
    const auto run = runScanTool (arguments);
    EXPECT_EQ (run.status, 0) << run.output;

    // lstat does not follow links, so this describes logs itself. The mask drops the file type
    // bits; 0700 leaves access to the owner alone.
    struct stat info {};
    ASSERT_EQ (lstat (logs.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    for (const auto& name : kept)
        EXPECT_TRUE (logs.getChildFile (name).isDirectory()) << name;

    EXPECT_FALSE (logs.getChildFile ("scanner-123-4").exists());
    // isSymbolicLink looks at the link and not at its target, so it would notice one that was left
    // behind.
    EXPECT_FALSE (logs.getChildFile ("scanner-9-9").existsAsFile() || logs.getChildFile ("scanner-9-9").isSymbolicLink());
    EXPECT_TRUE (outside.getChildFile ("precious.txt").existsAsFile());

    // A link in the folder's place, and a folder of another user's, are not used at all.
    ASSERT_TRUE (logs.deleteRecursively());
    std::filesystem::create_directory_symlink (pathOf (outside), pathOf (logs));
    const auto linked = runScanTool (arguments);
    // Status 2 is ScanCommand::exitUsage: the tool refuses to start instead of writing its logs
    // through the link.
    EXPECT_EQ (linked.status, 2) << linked.output;
    EXPECT_TRUE (linked.output.contains ("a link or a file) is in its place")) << linked.output;
    EXPECT_TRUE (outside.getChildFile ("precious.txt").existsAsFile());

    // Comes last, so that everything above is checked for ordinary users too.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";

    // Removes the link and not the folder it points to, so a real folder can take its place.
    ASSERT_TRUE (std::filesystem::remove (pathOf (logs)));
    ASSERT_TRUE (logs.createDirectory());
    // Root could write into this folder all the same, so the refusal has to come from a look at
    // its owner and not from a failed write.
    ASSERT_EQ (chown (logs.getFullPathName().toRawUTF8(), 12345, 12345), 0);
    const auto foreign = runScanTool (arguments);
    EXPECT_EQ (foreign.status, 2) << foreign.output;
    EXPECT_TRUE (foreign.output.contains ("it belongs to another user (uid 12345)")) << foreign.output;
}
#endif
