#include "TestSupport.h"

#include <telvor_scanner_host/boundary/NativePath.h>
#include <telvor_scanner_host/boundary/SafeFiles.h>
#include <telvor_scanner_host/files/ModuleFingerprint.h>
#include <telvor_scanner_host/files/ScanCache.h>
#include <telvor_scanner_host/files/ScannerFolder.h>
#include <telvor_scanner_host/files/ShadowBundle.h>

#include <telvor_scanner_host/telvor_scanner_host.h>

#include <array>
#include <filesystem>
#include <functional>
#include <future>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
#endif

// Files on disk are input the host does not control either: bundles with links in them, a
// cache that two runs share, a module replaced behind the cache's back, a damaged cache, and
// the folders that hold the scanners' logs.

using namespace telvor;
using namespace telvor::detail;

namespace
{
    std::filesystem::path pathOf (const juce::File& file)
    {
        return std::filesystem::u8path (file.getFullPathName().toStdString());
    }

    juce::StringArray standardArguments (const juce::File& work)
    {
        return { "-j", "1", "--cache", work.getChildFile ("cache.json").getFullPathName() };
    }
}

#if ! JUCE_WINDOWS
TEST (HostileFiles, ABundleWhoseFoldersLinkToThemselvesIsScannedAndKeyedInBoundedTime)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    const auto bundle = copyBundle (fixtureBundle ("FixtureThree"), plugins, "Loops");

    // A folder inside that leads back to the bundle, and one that leads to itself.
    std::filesystem::create_directory_symlink (pathOf (bundle), pathOf (bundle.getChildFile ("Contents/back")));
    std::filesystem::create_directory_symlink ("self", pathOf (bundle.getChildFile ("Contents/self")));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto fingerprint = ModuleFingerprint::of (bundle.getFullPathName());
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);

    // The walk counts the bundle's own entries, the links as links, and is not cut short: a
    // walk that followed them would run into its bound of entries.
    int entries = 1;

    for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator (pathOf (bundle)))
        ++entries;

    EXPECT_TRUE (fingerprint.contains (" bundle " + juce::String (entries) + "|")) << fingerprint << ", " << entries << " entries";
    EXPECT_FALSE (fingerprint.contains ("|cut")) << fingerprint;

    auto arguments = standardArguments (work.get());
    arguments.add (plugins.getFullPathName());
    const auto run = runScanTool (arguments, {}, 30000);
    EXPECT_EQ (run.status, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("1 modules, 3 plug-ins")) << run.output;
    EXPECT_LT (run.seconds, 10.0);

    // The cache keys it the same way the next time.
    const auto again = runScanTool (arguments, {}, 30000);
    EXPECT_TRUE (again.output.contains ("1 from the cache")) << again.output;
}
#endif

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

    auto first = std::async (std::launch::async, [&] { return runScanTool (arguments, {}, 120000); });
    auto second = std::async (std::launch::async, [&] { return runScanTool (arguments, {}, 120000); });
    const auto a = first.get(), b = second.get();

    EXPECT_EQ (a.status, 0) << a.output;
    EXPECT_EQ (b.status, 0) << b.output;

    // One of them waited for the other, and said so.
    const auto waited = juce::String ("waiting for another scan that uses the cache");
    EXPECT_TRUE (a.output.contains (waited) != b.output.contains (waited)) << a.output << "\n" << b.output;

    const auto third = runScanTool (arguments, {}, 120000);
    EXPECT_TRUE (third.output.contains (juce::String (numModules) + " from the cache")) << third.output;

    ScanCache cache (work.get().getChildFile ("cache.json"), "any");
    ASSERT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), (size_t) numModules);
}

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
        const auto size = juce::jmax ((size_t) library.getSize(), replacement.getSize()) + 4096;

        // Bytes after the end of a shared library are never loaded; they only make it bigger.
        const auto padTo = [] (juce::MemoryBlock block, size_t bytes) { block.setSize (bytes, true); return block; };
        juce::MemoryBlock original;
        ASSERT_TRUE (library.loadFileAsData (original));
        ASSERT_TRUE (library.replaceWithData (padTo (original, size).getData(), size));

        auto arguments = standardArguments (work.get());
        arguments.add (plugins.getFullPathName());
        ASSERT_TRUE (runScanTool (arguments).output.contains ("1 modules, 3 plug-ins"));

        const auto modified = std::filesystem::last_write_time (pathOf (library));
        const auto padded = padTo (replacement, size);

        if (c.change == Change::writtenOver)
        {
            juce::FileOutputStream out (library);
            ASSERT_TRUE (out.openedOk());
            out.setPosition (0);
            out.write (padded.getData(), padded.getSize());
        }
        else if (c.change == Change::renamedOver)
        {
            const auto other = library.getSiblingFile ("replacement");
            ASSERT_TRUE (other.replaceWithData (padded.getData(), padded.getSize()));
            ASSERT_TRUE (other.moveFileTo (library));
        }
        else
        {
            ASSERT_TRUE (library.appendData ("more", 4));
        }

        std::filesystem::last_write_time (pathOf (library), modified);
        ASSERT_EQ ((size_t) library.getSize(), c.change == Change::grown ? size + 4 : size);
        ASSERT_TRUE (std::filesystem::last_write_time (pathOf (library)) == modified);

        const auto again = runScanTool (arguments);
        EXPECT_TRUE (again.output.contains ("0 from the cache")) << again.output;
        EXPECT_TRUE (again.output.contains (c.found)) << again.output;
    }
}

namespace
{
    // A cache file of some shape that the cache must set aside, and why it says it does.
    struct DamagedCache
    {
        const char* what;
        std::function<void (const juce::File&)> write;
        const char* reason;
    };

    std::vector<DamagedCache> damagedCaches()
    {
        juce::MemoryBlock binary;
        juce::Random random (42);

        for (int i = 0; i < 100000; ++i)
            binary.append (std::array<char, 1> { (char) random.nextInt (256) }.data(), 1);

        const auto text = [] (juce::String content) { return [content] (const juce::File& f) { f.replaceWithText (content); }; };

        // Written as bytes: a string of millions of pieces is built faster this way.
        const auto repeated = [] (std::string head, std::string piece, size_t count, std::string tail)
        {
            return [=] (const juce::File& f)
            {
                std::string content = head;
                content.reserve (head.size() + piece.size() * count + tail.size());

                for (size_t i = 0; i < count; ++i)
                    content += piece;

                content += tail;
                f.replaceWithData (content.data(), content.size());
            };
        };

        const auto numbered = [] (std::string head, const char* pattern, int count, std::string tail)
        {
            return [=] (const juce::File& f)
            {
                std::string content = head;

                for (int i = 0; i < count; ++i)
                {
                    char piece[64];
                    std::snprintf (piece, sizeof (piece), pattern, i, i + 1 < count ? "," : "");
                    content += piece;
                }

                content += tail;
                f.replaceWithData (content.data(), content.size());
            };
        };

        return
        {
            { "cut short",           text ("{ \"format\": 1, \"entries\": [ { \"key\": \"a"), "is not valid JSON" },
            { "another format",      text ("{ \"format\": 99, \"entries\": [] }"),            "is not a cache of this format" },
            { "not a cache",         text ("[1, 2, 3]"),                                       "is not a cache of this format" },
            { "nested 300,000 deep", text (juce::String::repeatedString ("[", 300000)),        "is nested more than 64 levels deep" },
            { "binary",              [binary] (const juce::File& f) { f.replaceWithData (binary.getData(), binary.getSize()); }, "is not UTF-8 text" },
            { "a number too long",   text ("{ \"format\": 1, \"entries\": [], \"x\": " + juce::String::repeatedString ("5", 40) + " }"),
                                     "holds a number too long to read" },
            // The parser reads the digits after "-" even when a quote comes first, and takes
            // strings in single quotes too: digits that look quoted may still be read as a number.
            { "a minus before a string", text ("{ \"format\": 1, \"entries\": [], \"x\": -\"" + juce::String::repeatedString ("5", 40) + "\" }"),
                                     "holds a minus sign without a number" },
            { "a number after a quote in single quotes",
                                     text ("{ \"format\": 1, \"entries\": [], \"x\": [ '\"', " + juce::String::repeatedString ("5", 40) + ", '\"' ] }"),
                                     "holds a number too long to read" },
            { "huge",                [] (const juce::File& f) { f.create(); std::filesystem::resize_file (pathOf (f), ScanCache::maxFileBytes + 1); },
                                     "is larger than" },
            // The parser looks every key up among those before it: 300,000 took it 20 s.
            { "300,000 keys in one object", numbered ("{ \"format\": 1, \"entries\": [], ", "\"k%d\": 0%s", 300000, " }"),
                                     "holds an object of more than 64 members" },
            { "a distinct key in each of 300,000 objects", numbered ("{ \"format\": 1, \"entries\": [", "{ \"k%d\": 0 }%s", 300000, "] }"),
                                     "holds more than 1024 distinct keys" },
            // 16 MiB of these cost the parser 350 MB.
            { "16 MiB of empty arrays", repeated ("[", "[],", 16 * 1024 * 1024 / 3, "[]]"), "holds more than 500000 arrays and objects" },
            { "16 MiB of values",    repeated ("[", "0,", 16 * 1024 * 1024 / 2, "0]"), "holds more than 2000000 values" },
        };
    }

    // The cache's folder holds the damaged file as it was, under a name of its own.
    juce::File setAside (const juce::File& cacheFile, const juce::MemoryBlock& original, juce::int64 originalSize)
    {
        for (const auto& kept : cacheFile.getParentDirectory().findChildFiles (juce::File::findFiles, false, "cache.json.unreadable*"))
        {
            if (kept.getSize() != originalSize)
                continue;

            juce::MemoryBlock bytes;

            if (original.isEmpty() || (kept.loadFileAsData (bytes) && bytes == original))
                return kept;
        }

        return {};
    }
}

TEST (HostileFiles, ADamagedCacheIsSetAsideWholeWithinBoundsAndTheScanGoesOn)
{
    // Each shape at both levels: the cache that loads it, and the tool that scans with it.
    const auto module = fixtureBundle ("FixtureThree").getFullPathName();

    for (const auto& c : damagedCaches())
    {
        for (const auto byTool : { false, true })
        {
            SCOPED_TRACE (juce::String (c.what) + (byTool ? ", by the tool" : ", by the cache"));
            TemporaryDirectory work;
            const auto cacheFile = work.get().getChildFile ("cache.json");
            c.write (cacheFile);

            const auto size = cacheFile.getSize();
            juce::MemoryBlock original;

            if (size <= 64 * 1024 * 1024)
            {
                ASSERT_TRUE (cacheFile.loadFileAsData (original));
            }

            juce::String said;
            const auto start = juce::Time::getMillisecondCounterHiRes();

            if (byTool)
            {
                const auto run = runScanTool ({ "--cache", cacheFile.getFullPathName(), module });
                said = run.output;
                EXPECT_EQ (run.status, 0) << run.output;
                EXPECT_TRUE (run.output.contains ("1 modules, 3 plug-ins")) << run.output;
                EXPECT_LT (run.peakMemoryBytes, (juce::int64) 300 * 1024 * 1024);
            }
            else
            {
                ScanCache cache (cacheFile, "v1");
                const auto loaded = cache.load();
                said = loaded.getErrorMessage();
                EXPECT_TRUE (loaded.failed());
                EXPECT_EQ (cache.size(), 0u);
            }

            // Within a second or two for a file of any shape, the scan included by the tool.
            EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, byTool ? 4000.0 : 2000.0);
            EXPECT_TRUE (said.contains ("the cache " + cacheFile.getFullPathName() + " could not be read (it " + c.reason)) << said;

            // Set aside whole, and named in the message; what the tool scanned is in a new cache.
            const auto kept = setAside (cacheFile, original, size);
            ASSERT_NE (kept, juce::File()) << "nothing of " << size << " bytes was set aside";
            EXPECT_TRUE (said.contains ("it was kept as " + kept.getFullPathName())) << said;

            if (byTool)
            {
                ScanCache reloaded (cacheFile, "any");
                EXPECT_TRUE (reloaded.load().wasOk());
                EXPECT_EQ (reloaded.size(), 1u);
            }
        }
    }

    // What was set aside is never overwritten: each damaged file keeps a name of its own.
    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");
    const juce::StringArray contents { "[1]", "[2]", "[3]" };

    for (const auto& content : contents)
    {
        ASSERT_TRUE (cacheFile.replaceWithText (content));
        ScanCache cache (cacheFile, "v1");
        EXPECT_TRUE (cache.load().failed());
    }

    juce::StringArray kept;

    for (const auto& file : work.get().findChildFiles (juce::File::findFiles, false, "cache.json.unreadable*"))
        kept.add (file.loadFileAsString());

    kept.sort (false);
    EXPECT_EQ (kept, contents);
}

TEST (HostileFiles, AJournalLineOfAnyShapeIsPassedOver)
{
    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");

    juce::MemoryBlock binary;
    juce::Random random (42);

    for (int i = 0; i < 1000; ++i)
        binary.append (std::array<char, 1> { (char) random.nextInt (256) }.data(), 1);

    // A journal line of any shape is passed over, and the whole ones after it are kept.
    ScanResult stored;
    stored.file = work.get().getChildFile ("Other.vst3").getFullPathName();
    stored.status = ScanResult::Status::noPlugins;
    auto* entry = new juce::DynamicObject();
    entry->setProperty ("key", "any key");
    entry->setProperty ("result", stored.toJson());

    juce::MemoryOutputStream lines;
    lines << juce::String::repeatedString ("{", 100000) << "\n";
    lines.write (binary.getData(), binary.getSize());
    lines << "\n" << juce::JSON::toString (juce::var (entry), true) << "\n";
    ASSERT_TRUE (cacheFile.getSiblingFile ("cache.json.journal").replaceWithData (lines.getData(), lines.getDataSize()));

    ScanCache cache (cacheFile, "any");
    EXPECT_TRUE (cache.load().wasOk());
    ASSERT_EQ (cache.size(), 1u);

    // Folded into the cache file as it was stored.
    const auto folded = juce::JSON::parse (cacheFile);
    EXPECT_EQ (folded["entries"][0]["result"]["file"].toString(), stored.file);
    EXPECT_EQ (folded["entries"][0]["result"]["status"].toString(), "no plug-ins");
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
    chmod (logs.getFullPathName().toRawUTF8(), 0777);

    const juce::StringArray kept { "scanner-abc", "scanner-1-2-x", "scanner-", "other" };

    for (const auto& name : kept)
        ASSERT_TRUE (logs.getChildFile (name).createDirectory());

    ASSERT_TRUE (logs.getChildFile ("scanner-123-4").createDirectory());
    std::filesystem::create_directory_symlink (pathOf (outside), pathOf (logs.getChildFile ("scanner-9-9")));

    auto arguments = standardArguments (work.get());
    arguments.add (fixtureBundle ("FixtureThree").getFullPathName());
    const auto run = runScanTool (arguments);
    EXPECT_EQ (run.status, 0) << run.output;

    struct stat info {};
    ASSERT_EQ (lstat (logs.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    for (const auto& name : kept)
        EXPECT_TRUE (logs.getChildFile (name).isDirectory()) << name;

    EXPECT_FALSE (logs.getChildFile ("scanner-123-4").exists());
    EXPECT_FALSE (logs.getChildFile ("scanner-9-9").existsAsFile() || logs.getChildFile ("scanner-9-9").isSymbolicLink());
    EXPECT_TRUE (outside.getChildFile ("precious.txt").existsAsFile());

    // A link in the folder's place, and a folder of another user's, are not used at all.
    ASSERT_TRUE (logs.deleteRecursively());
    std::filesystem::create_directory_symlink (pathOf (outside), pathOf (logs));
    const auto linked = runScanTool (arguments);
    EXPECT_EQ (linked.status, 2) << linked.output;
    EXPECT_TRUE (linked.output.contains ("a link or a file) is in its place")) << linked.output;
    EXPECT_TRUE (outside.getChildFile ("precious.txt").existsAsFile());

    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";

    ASSERT_TRUE (std::filesystem::remove (pathOf (logs)));
    ASSERT_TRUE (logs.createDirectory());
    ASSERT_EQ (chown (logs.getFullPathName().toRawUTF8(), 12345, 12345), 0);
    const auto foreign = runScanTool (arguments);
    EXPECT_EQ (foreign.status, 2) << foreign.output;
    EXPECT_TRUE (foreign.output.contains ("it belongs to another user (uid 12345)")) << foreign.output;
}
#endif

TEST (HostileFiles, RunsThatShareALogFolderPruneOnlyWhatNobodyUses)
{
    // Another run's scanner folder and stand-in bundle, in use while this run prunes the
    // folder they share: both stay, and so does what is in them. What nobody uses goes.
    TemporaryDirectory work;
    const auto logs = work.get().getChildFile ("scanner-logs");
    ASSERT_TRUE (SafeFiles::makePrivateFolder (logs).wasOk());

    ScannerFolder othersScanner (logs);
    ASSERT_TRUE (othersScanner.getResult().wasOk());
    ASSERT_TRUE (othersScanner.getFile().getChildFile ("telvor_scanner_1.log").replaceWithText ("a live scanner's log"));

   #if ! JUCE_WINDOWS
    // Stand-ins are made on Linux alone.
    ShadowBundle othersStandIn (fixtureBundle ("ModuleInfoAgrees"), logs);
    ASSERT_TRUE (othersStandIn.getResult().wasOk());
   #endif

    const auto dead = logs.getChildFile ("scanner-1-1");
    ASSERT_TRUE (dead.getChildFile ("telvor_scanner_2.log").create());
    const auto lockWithoutFolder = logs.getChildFile ("scanner-2-2.lock");
    ASSERT_TRUE (lockWithoutFolder.create());

    const auto run = runScanTool ({ "--cache", work.get().getChildFile ("cache.json").getFullPathName(),
                                    fixtureBundle ("FixtureThree").getFullPathName() });
    EXPECT_EQ (run.status, 0) << run.output;

    EXPECT_TRUE (othersScanner.getFile().getChildFile ("telvor_scanner_1.log").existsAsFile());
   #if ! JUCE_WINDOWS
    EXPECT_TRUE (othersStandIn.getFile().getChildFile ("Contents").isDirectory());
   #endif
    EXPECT_FALSE (dead.exists());
    EXPECT_FALSE (lockWithoutFolder.exists());
}

// A result taken from the cache is filed under the module it is kept for, whatever the cache
// says of its descriptions: one that names another file, or another format, is believed for
// neither.
TEST (HostileFiles, ACachedResultIsFiledUnderItsModuleWhateverTheCacheSays)
{
    TemporaryDirectory work;
    const auto module = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), work.get(), "Three")).getFullPathName();
    const auto elsewhere = work.get().getChildFile ("Elsewhere.clap").getFullPathName();
    const auto cacheFile = work.get().getChildFile ("cache.json");

    ScanJob::Options options;
    options.scanners.executable = scannerExecutable();
    options.cacheFile = cacheFile;
    options.xmlReport = work.get().getChildFile ("list.xml");
    ASSERT_EQ (ScanJob (options).run ({ module }).results.size(), 1u);

    // Someone who can write the cache files the plug-ins under another module.
    auto cache = juce::JSON::parse (cacheFile);
    ASSERT_NE (cache["entries"].getArray(), nullptr);
    ASSERT_EQ (cache["entries"].getArray()->size(), 1);
    auto* plugins = cache["entries"][0]["result"]["plugins"].getArray();
    ASSERT_NE (plugins, nullptr);
    ASSERT_EQ (plugins->size(), 3);

    for (auto& plugin : *plugins)
    {
        plugin.getDynamicObject()->setProperty ("file", elsewhere);
        plugin.getDynamicObject()->setProperty ("format", "CLAP");
    }

    ASSERT_TRUE (cacheFile.replaceWithText (juce::JSON::toString (cache)));

    const auto again = ScanJob (options).run ({ module });
    ASSERT_EQ (again.fromCache, 1);
    ASSERT_EQ (again.results.size(), 1u);
    ASSERT_EQ (again.results[0].plugins.size(), 3);

    for (const auto& plugin : again.results[0].plugins)
    {
        EXPECT_EQ (plugin.fileOrIdentifier, module);
        EXPECT_EQ (plugin.pluginFormatName, "VST3");
    }

    EXPECT_FALSE (options.xmlReport.loadFileAsString().contains (elsewhere));
}
