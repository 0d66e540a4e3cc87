#include "TestSupport.h"

#include <telvor_scanner_host/files/FileLock.h>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <unistd.h>
#endif

using namespace telvor;
using namespace telvor::detail;

// Two scans that shared a cache at once would each lose the other's results: the lock keeps
// a second one off until the first lets go, and says why when it cannot be had at all.
TEST (FileLock, IsHeldByOneAtATimeAndLetGoWithItsHolder)
{
    TemporaryDirectory folder;
    const auto cache = folder.get().getChildFile ("cache.json");

    auto first = std::make_unique<FileLock> (cache);
    FileLock second (cache);
    EXPECT_EQ (first->getFile(), folder.get().getChildFile ("cache.json.lock"));

    EXPECT_EQ (first->tryTake(), FileLock::Attempt::taken);
    EXPECT_EQ (first->tryTake(), FileLock::Attempt::taken) << "taking it again while held";
    EXPECT_EQ (second.tryTake(), FileLock::Attempt::busy);

    first.reset();
    EXPECT_EQ (second.tryTake(), FileLock::Attempt::taken);
    EXPECT_TRUE (second.getFile().existsAsFile()) << "the lock file stays, so that nobody can lock another";

    second.removeAndRelease();
    EXPECT_FALSE (second.getFile().exists());

    FileLock nowhere (folder.get().getChildFile ("missing").getChildFile ("cache.json"));
    EXPECT_EQ (nowhere.tryTake(), FileLock::Attempt::failed);
    EXPECT_TRUE (nowhere.getError().contains (nowhere.getFile().getFullPathName())) << nowhere.getError();
}

#if ! JUCE_WINDOWS
// However its holder ends, the system lets the lock go; and a link put where the lock file
// goes is not followed.
TEST (FileLock, IsLetGoWhenItsProcessIsKilledAndNeverTakenThroughALink)
{
    TemporaryDirectory folder;
    const auto cache = folder.get().getChildFile ("cache.json");
    FileLock ours (cache);

    // flock holds the lock itself (-o: not in the command it runs), and the command says,
    // by its marker, that the lock is held.
    const auto marker = folder.get().getChildFile ("held");
    juce::ChildProcess holder;
    ASSERT_TRUE (holder.start (juce::StringArray { "flock", "-o", ours.getFile().getFullPathName(), "sh", "-c",
                                                   "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; exec sleep 60", marker.getFullPathName() }, 0));

    for (const auto deadline = juce::Time::getMillisecondCounterHiRes() + 10000;
         juce::Time::getMillisecondCounterHiRes() < deadline && marker.loadFileAsString().getIntValue() == 0;)
        juce::Thread::sleep (10);

    const auto sleeper = marker.loadFileAsString().getIntValue();
    ASSERT_GT (sleeper, 0) << "flock did not run its command";
    const auto attempt = ours.tryTake();
    EXPECT_EQ (attempt, FileLock::Attempt::busy) << "another process's lock was not seen";
    ASSERT_TRUE (holder.kill());
    holder.waitForProcessToFinish (10000);
    ::kill (sleeper, SIGKILL);
    EXPECT_EQ (ours.tryTake(), FileLock::Attempt::taken);

    const auto target = folder.get().getChildFile ("target");
    const auto linked = folder.get().getChildFile ("linked.json");
    ASSERT_EQ (symlink (target.getFullPathName().toRawUTF8(), (linked.getFullPathName() + ".lock").toRawUTF8()), 0);
    FileLock throughLink (linked);
    EXPECT_EQ (throughLink.tryTake(), FileLock::Attempt::failed);
    EXPECT_FALSE (target.exists());
}
#endif
