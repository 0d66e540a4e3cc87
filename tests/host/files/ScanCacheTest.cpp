#include "TestSupport.h"

#include <telvor_scanner_host/files/ScanCache.h>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace telvor;
using namespace telvor::detail;

namespace
{
    ScanResult madeUpResult (const juce::File& module, ScanResult::Status status, int numPlugins)
    {
        ScanResult r;
        r.file = module.getFullPathName();
        r.status = status;
        r.reason = status == ScanResult::Status::ok ? "" : "made up";

        for (int i = 0; i < numPlugins; ++i)
        {
            juce::PluginDescription d;
            d.name = "Plug-in " + juce::String (i);
            d.pluginFormatName = "VST3";
            d.fileOrIdentifier = r.file;
            d.uniqueId = i + 1;
            r.plugins.add (d);
        }

        return r;
    }
}

TEST (ScanCache, StoresAndReloadsResultsKeyedOnTheModuleAndTheScanner)
{
    TemporaryDirectory work;
    const auto moduleA = work.get().getChildFile ("A.vst3");
    const auto moduleB = work.get().getChildFile ("B.vst3");
    ASSERT_TRUE (moduleA.replaceWithText ("a"));
    ASSERT_TRUE (moduleB.replaceWithText ("b"));
    const auto cacheFile = work.get().getChildFile ("cache").getChildFile ("cache.json");

    {
        ScanCache cache (cacheFile, "v1");
        EXPECT_TRUE (cache.load().wasOk()) << "a missing file is an empty cache";
        EXPECT_TRUE (cache.store (madeUpResult (moduleA, ScanResult::Status::ok, 2)).wasOk());
        EXPECT_TRUE (cache.store (madeUpResult (moduleB, ScanResult::Status::noPlugins, 0)).wasOk());
    }

    {
        ScanCache cache (cacheFile, "v1");
        ASSERT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.size(), 2u);
        ASSERT_NE (cache.find (moduleA.getFullPathName()), nullptr);
        EXPECT_EQ (cache.find (moduleA.getFullPathName())->plugins.size(), 2);
    }

    expectNeedsScan (cacheFile, { { "without plug-ins",          moduleB.getFullPathName(), false, "v1", false },
                                  { "without plug-ins, retried", moduleB.getFullPathName(), true,  "v1", true },
                                  { "another scanner version",   moduleA.getFullPathName(), false, "v2", true } });
}

#if ! JUCE_WINDOWS
TEST (ScanCache, KilledWhileWritingLeavesACacheThatLoads)
{
    TemporaryDirectory work;
    const auto cacheFile = work.get().getChildFile ("cache.json");
    juce::Array<juce::File> modules;

    for (int i = 0; i < 200; ++i)
    {
        modules.add (work.get().getChildFile ("M" + juce::String (i) + ".vst3"));
        ASSERT_TRUE (modules.getLast().replaceWithText (juce::String (i)));
    }

    // A writer stores one result after another while this process keeps reading the cache
    // file: every version that can be seen must be whole. Then the writer is killed, likely in
    // the middle of a write, and what it left (the file and the journal) must load.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            // Results large enough to take several writes each, and the cache file rewritten
            // now and then, so that the kill may land in either.
            ScanCache cache (cacheFile, "v1");
            cache.load();

            for (int i = 0;; i = (i + 1) % modules.size())
            {
                cache.store (madeUpResult (modules[i], ScanResult::Status::ok, 300));

                if (i % 20 == 19)
                    cache.compact();
            }
        }

        // The first file is written only after twenty results, which takes a while on a slow
        // or sanitized build: the reading starts when there is something to read.
        for (const auto end = juce::Time::getMillisecondCounter() + 60000;
             ! cacheFile.existsAsFile() && juce::Time::getMillisecondCounter() < end;)
            juce::Thread::sleep (5);

        int reads = 0, partial = 0;

        for (const auto end = juce::Time::getMillisecondCounter() + 1000; juce::Time::getMillisecondCounter() < end;)
        {
            juce::var json;

            if (! cacheFile.existsAsFile())
                continue;

            ++reads;

            if (juce::JSON::parse (cacheFile.loadFileAsString(), json).failed() || json["entries"].getArray() == nullptr)
                ++partial;
        }

        kill (child, SIGKILL);
        int status = 0;
        waitpid (child, &status, 0);

        EXPECT_GT (reads, 0);
        EXPECT_EQ (partial, 0) << "of " << reads << " reads";

        ScanCache cache (cacheFile, "v1");
        const auto loaded = cache.load();
        EXPECT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
        EXPECT_GT (cache.size(), 0u);
    }
}
#endif
