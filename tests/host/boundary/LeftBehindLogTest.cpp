#include "TestSupport.h"

#include <telvor_scanner_host/boundary/LeftBehindLog.h>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace telvor;
using namespace telvor::detail;

namespace
{
    juce::File logNamed (const juce::File& folder, const juce::String& number)
    {
        return folder.getChildFile (ScannerMessages::logFilePrefix + number + ScannerMessages::logFileExtension);
    }

    void setModified (const juce::File& file, int secondsAgo)
    {
        ASSERT_TRUE (file.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::seconds (secondsAgo)));
    }
}

// A dead scanner's folder is the plug-in's to fill: the log found is the newest regular file
// that is named as a log, and nothing else there is read.
TEST (LeftBehindLog, FindsTheNewestLogThatIsAPlainFile)
{
    TemporaryDirectory folder;
    const auto older = logNamed (folder.get(), "1");
    const auto newer = logNamed (folder.get(), "2");
    ASSERT_TRUE (older.replaceWithText ("older\n"));
    ASSERT_TRUE (newer.replaceWithText ("newer\n"));
    setModified (older, 60);
    setModified (newer, 30);
    EXPECT_EQ (LeftBehindLog::find (folder.get()), newer);

    // Newer still, but not a scanner's log by its name, or not a file.
    const auto notALog = folder.get().getChildFile ("notes.txt");
    ASSERT_TRUE (notALog.replaceWithText ("not a log\n"));
    ASSERT_TRUE (logNamed (folder.get(), "3").createDirectory());
   #if ! JUCE_WINDOWS
    ASSERT_EQ (symlink (notALog.getFullPathName().toRawUTF8(), logNamed (folder.get(), "4").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (mkfifo (logNamed (folder.get(), "5").getFullPathName().toRawUTF8(), 0600), 0);
   #endif
    EXPECT_EQ (LeftBehindLog::find (folder.get()), newer);

    TemporaryDirectory empty;
    EXPECT_EQ (LeftBehindLog::find (empty.get()), juce::File());
    EXPECT_EQ (LeftBehindLog::find (empty.get().getChildFile ("missing")), juce::File());
}

TEST (LeftBehindLog, ReadsTheLastLinesOfItsTailOnly)
{
    TemporaryDirectory folder;
    const auto log = logNamed (folder.get(), "1");
    std::string text;

    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string (i) + "\n";

    ASSERT_GT (text.size(), LeftBehindLog::maxBytesRead * 2);
    ASSERT_TRUE (log.replaceWithText (juce::String (text)));

    EXPECT_EQ (LeftBehindLog::readLastLines (log, 3), juce::StringArray ({ "line 19997", "line 19998", "line 19999" }));

    // However many lines are asked for, no more than its last 64 KiB are read.
    const auto all = LeftBehindLog::readLastLines (log, 1000000);
    EXPECT_LE (all.joinIntoString ("\n").getNumBytesAsUTF8(), LeftBehindLog::maxBytesRead);
    EXPECT_EQ (all[all.size() - 1], "line 19999");
}

#if ! JUCE_WINDOWS
// A log that a plug-in made a FIFO, or a link to an endless file, is read without waiting
// and without following the link.
TEST (LeftBehindLog, ReadsNothingFromAFifoOrThroughALink)
{
    TemporaryDirectory folder;
    const auto fifo = logNamed (folder.get(), "1");
    const auto link = logNamed (folder.get(), "2");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ (symlink ("/dev/zero", link.getFullPathName().toRawUTF8()), 0);

    // A FIFO opened to read would wait for a writer for ever.
    EXPECT_TRUE (LeftBehindLog::readLastLines (fifo, 10).isEmpty());
    EXPECT_TRUE (LeftBehindLog::readLastLines (link, 10).isEmpty());
}
#endif
