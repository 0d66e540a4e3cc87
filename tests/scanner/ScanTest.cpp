/*
 * Sends scan requests to a real scanner process and checks the replies, the log lines and the way
 * the process ends. A successful scan answers with one PLUG per plugin and then DONE; a failed one
 * answers with ERR and then DONE, and the scanner stays up for the next request. A module that
 * crashes takes the process with it, so no reply comes and the log file is what remains. Log lines
 * travel apart from the replies, so a test must wait for a line, or for the process to exit,
 * before it examines them.
 */
#include "TestSupport.h"

using namespace telvor;
using namespace telvor::detail;

using ScanTest = ScannerTest;

TEST_F (ScanTest, ThreeClassModuleGivesThreeDescriptionsInOrder)
{
    auto scanner = launchLinked();
    const auto path = fixture ("FixtureThree").getFullPathName();
    scanner->sendScanRequest ("VST3", path);

    const auto replies = readUntilDone (*scanner);
    ASSERT_EQ (replies.size(), 4u);

    // A class without sub-categories gets its class category from the format. The id is the
    // framework's hash of the fixture's class id: its four 32-bit words, each added to 31 times
    // what came before.
    const auto idOf = [] (juce::uint32 lastWord)
    {
        // Unsigned arithmetic makes the overflow wrap. For the last word 0x44444441 the hash runs
        // 0x11111111, 0x33333331, 0x66666622, 0xAAAAA25F, which becomes -1431657889 as an int. The
        // three ids are therefore consecutive numbers.
        juce::uint32 hash = 0;

        for (const auto word : { 0x11111111u, 0x22222222u, 0x33333333u, lastWord })
            hash = hash * 31 + word;

        return (int) hash;
    };

    // The rows stand in the order in which the replies must come, since they are compared by
    // index. The third name has letters outside ASCII, so it also checks that text survives the
    // link.
    struct Expected { juce::String name; bool instrument; juce::String category; int uniqueId; };
    const Expected expected[] =
    {
        { "Fixture Alpha", false, "Fx|Delay",         idOf (0x44444441) },
        { "Fixture Bravo", true,  "Instrument|Synth", idOf (0x44444442) },
        { juce::String::fromUTF8 ("Fixture \xc3\x87harlie \xce\xa9mega"), false, "Audio Module Class", idOf (0x44444443) },
    };

    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const auto& plugin = replies[i].plugin;
        EXPECT_EQ (replies[i].type, "PLUG");
        EXPECT_EQ (plugin.name, expected[i].name);
        EXPECT_EQ (plugin.pluginFormatName, "VST3");
        EXPECT_EQ (plugin.manufacturerName, "TELVOR Fixtures");
        EXPECT_EQ (plugin.version, "1.2.3");
        EXPECT_EQ (plugin.fileOrIdentifier, path);
        EXPECT_EQ (plugin.uniqueId, expected[i].uniqueId);
        EXPECT_EQ (plugin.isInstrument, expected[i].instrument);
        EXPECT_EQ (plugin.category, expected[i].category);
    }

    EXPECT_EQ (replies[3].type, "DONE");
    // The DONE reply can be here before the scanner's line about it has been read, and the lines
    // below are looked up by position.
    ASSERT_TRUE (waitForLine (scanner->getProcess(), "[Scanner] DONE sent, waiting for QUIT"));

    const auto lines = scannerLines (scanner->getProcess());
    const auto found = lines.indexOf ("[Scanner] Found 3 plugins in " + path);
    ASSERT_GE (found, 0);
    // The neighbours are checked by index, so a new log line between the start of a scan and its
    // DONE would break this test.
    EXPECT_EQ (lines[found - 1], "[Scanner] Scanning single plugin: " + path + " (format: VST3)");
    EXPECT_EQ (lines[found + 1], "[Scanner] DONE sent, waiting for QUIT");

    quitAndWait (*scanner);
}

TEST_F (ScanTest, FailedScansAnswerWithErrorThenDone)
{
    TemporaryDirectory files;
    const auto notAModule = files.get().getChildFile ("text.vst3");
    notAModule.replaceWithText ("not a module");
    const auto directory = files.get().getChildFile ("folder");
    directory.createDirectory();

    // The path must come back exactly as it was sent. The last lines are compared with the end of
    // the log, so they differ by how far the scan got.
    struct Case
    {
        const char* what;
        juce::String format, path, errorText;
        juce::StringArray lastLines;
    };

    // A scan that runs through and finds nothing still logs the DONE line. An unknown format or an
    // exception ends the log earlier, although the DONE reply is sent in those cases too.
    const auto noPlugins = [] (const juce::String& path) -> juce::StringArray
    {
        return { "[Scanner] Found 0 plugins in " + path, "[Scanner] DONE sent, waiting for QUIT" };
    };

    const auto emptyModule = fixture ("FixtureEmpty").getFullPathName();
    const auto missing = files.get().getChildFile ("missing.vst3").getFullPathName();
    const auto three = fixture ("FixtureThree").getFullPathName();

    const Case cases[] =
    {
        { "module without audio classes", "VST3", emptyModule, "No plugins found in file", noPlugins (emptyModule) },
        { "missing file",     "VST3", missing, "No plugins found in file", noPlugins (missing) },
        { "directory",        "VST3", directory.getFullPathName(), "No plugins found in file", noPlugins (directory.getFullPathName()) },
        { "not a module",     "VST3", notAModule.getFullPathName(), "No plugins found in file", noPlugins (notAModule.getFullPathName()) },
        { "lower-case format", "vst3", three, "Format not found: vst3", { "[Scanner] Scanning single plugin: " + three + " (format: vst3)", "[Scanner] Format not found: vst3" } },
        { "std::exception",   "VST3", fixture ("FixtureThrowsStd").getFullPathName(), "Exception: fixture factory failed",
                              { "[Scanner] scanOnePlugin EXCEPTION: fixture factory failed" } },
        { "other exception",  "VST3", fixture ("FixtureThrowsOther").getFullPathName(), "Unknown exception",
                              { "[Scanner] scanOnePlugin UNKNOWN EXCEPTION" } },
    };

    // One process serves all the rows, so each row also shows that the failure before it, a thrown
    // exception included, left the scanner able to answer.
    auto scanner = launchLinked();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        scanner->sendScanRequest (c.format, c.path);
        const auto replies = readUntilDone (*scanner);

        ASSERT_EQ (replies.size(), 2u);
        EXPECT_EQ (replies[0].type, "ERR");
        EXPECT_EQ (replies[0].error.fileOrIdentifier, c.path);
        EXPECT_EQ (replies[0].error.text, c.errorText);
        EXPECT_EQ (replies[1].type, "DONE");

        // Waits because the replies may overtake the log lines; on failure the whole log is
        // printed.
        EXPECT_TRUE (waitForLastLines (scanner->getProcess(), c.lastLines)) << scannerLines (scanner->getProcess()).joinIntoString ("\n");
    }

    quitAndWait (*scanner);
}

TEST_F (ScanTest, RequestWithOnlyItsType)
{
    auto scanner = launchLinked();
    // Four bytes without even a closing zero. Format and path are then read as empty, and the
    // request fails like one with an unknown format.
    scanner->send ({ "SCNO", 4 });

    const auto replies = readUntilDone (*scanner);
    ASSERT_EQ (replies.size(), 2u);
    EXPECT_EQ (replies[0].type, "ERR");
    EXPECT_EQ (replies[0].error.fileOrIdentifier, "");
    EXPECT_EQ (replies[0].error.text, "Format not found: ");
    EXPECT_EQ (replies[1].type, "DONE");

    // After the exit no more lines can come, which the check for an absent line needs: made
    // earlier, it could pass only because the line was still on its way.
    quitAndWait (*scanner);
    const auto lines = scannerLines (scanner->getProcess());
    EXPECT_TRUE (lines.contains ("[Scanner] Scanning single plugin:  (format: )"));
    EXPECT_TRUE (lines.contains ("[Scanner] Format not found: "));
    EXPECT_FALSE (lines.contains ("[Scanner] DONE sent, waiting for QUIT"));
}

TEST_F (ScanTest, BackToBackRequestsAreAnsweredInOrder)
{
    auto scanner = launchLinked();
    // Both requests are sent before any reply is read. Each read stops at its own DONE, so the
    // four replies of the first scan and the two of the second must not mix.
    scanner->sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());
    scanner->sendScanRequest ("VST3", fixture ("FixtureEmpty").getFullPathName());

    const auto first = readUntilDone (*scanner);
    const auto second = readUntilDone (*scanner);

    ASSERT_EQ (first.size(), 4u);
    EXPECT_EQ (first[2].type, "PLUG");
    EXPECT_EQ (first[3].type, "DONE");
    ASSERT_EQ (second.size(), 2u);
    EXPECT_EQ (second[0].type, "ERR");
    EXPECT_EQ (second[0].error.fileOrIdentifier, fixture ("FixtureEmpty").getFullPathName());

    quitAndWait (*scanner);
}

TEST_F (ScanTest, AnswerWrittenJustBeforeTheScannerEndsIsNotLost)
{
    // The link's thread passes each message on long after it came, as on a busy machine, so
    // the scanner has answered and ended before its answer is taken: all of it must still
    // come through, and then the end, with nothing of the link's own behind it.
    Seam::Faults faults;
    faults.messageDelayMs = 300;
    auto scanner = launchLinked (options(), faults);
    scanner->sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());
    // The quit is handled after the scan request, so the scanner answers in full before it ends.
    // Waiting for the exit before the first read is what puts the replies at risk.
    scanner->sendQuit();
    ASSERT_TRUE (scanner->getProcess().waitForExit (10000));

    const auto replies = readUntilDone (*scanner);
    ASSERT_EQ (replies.size(), 4u);

    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ (replies[i].type, "PLUG");

    EXPECT_EQ (replies[3].type, "DONE");
    EXPECT_FALSE (scanner->waitForReply (5000).has_value());
    EXPECT_TRUE (Seam::linkHasEnded (*scanner));
}

TEST_F (ScanTest, RequestAfterQuitIsNeverAnswered)
{
    auto scanner = launchLinked();
    const auto path = fixture ("FixtureThree").getFullPathName();
    scanner->sendQuit();
    // The scanner may already be closing the link, so whether this send succeeds says nothing and
    // is not checked.
    scanner->sendScanRequest ("VST3", path);

    ASSERT_TRUE (scanner->getProcess().waitForExit (10000));
    EXPECT_EQ (scanner->getProcess().getExitCode(), 0);
    EXPECT_FALSE (scanner->waitForReply (200).has_value());

    const auto lines = scannerLines (scanner->getProcess());
    const auto quit = lines.indexOf ("[Scanner] Received QUIT message, exiting gracefully");
    ASSERT_GE (quit, 0);
    // The request is logged only if the link thread has read it before shutdown closes the
    // link, which is a race the coordinator cannot win for certain; either way it is never
    // scanned.
    EXPECT_FALSE (lines.contains ("[Scanner] Found 3 plugins in " + path));
    EXPECT_TRUE (lines.contains ("[Scanner] Shutting down"));
}

TEST_F (ScanTest, CrashingModuleTakesTheProcessDownAndLeavesItsLog)
{
    // The crash is told in the system's words.
   #if JUCE_WINDOWS
    const juce::String howItEnded = "access violation (0xC0000005)";
   #else
    const juce::String howItEnded = "killed by signal 11 (Segmentation fault)";
   #endif

    auto scanner = launchLinked();
    const auto path = fixture ("FixtureCrash").getFullPathName();
    scanner->sendScanRequest ("VST3", path);

    ASSERT_TRUE (scanner->getProcess().waitForExit (10000));
    EXPECT_TRUE (endedByCrash (scanner->getProcess())) << scanner->getProcess().describeEnd();
    EXPECT_EQ (scanner->getProcess().describeEnd(), howItEnded);
    EXPECT_FALSE (scanner->waitForReply (200).has_value());
    EXPECT_TRUE (Seam::linkHasEnded (*scanner));

    const auto files = logDirectory.logFiles();
    // An orderly shutdown would have removed the log, so the one file left shows that none took
    // place. Its last line names the module being scanned and ends in a newline: it was written
    // out whole before the module was loaded.
    ASSERT_EQ (files.size(), 1);
    EXPECT_TRUE (files[0].loadFileAsString().endsWith ("[Scanner] Scanning single plugin: " + path + " (format: VST3)\n"));
}

TEST_F (ScanTest, PathWithBlanksAndNonAsciiLetters)
{
    // Declared before the scanner and so destroyed after it. The copy's name holds blanks, a
    // two-byte and a three-byte UTF-8 character, and must come back unchanged in each description
    // and in the log.
    TemporaryDirectory plugins;
    const auto copy = moduleToScan (copyBundle (fixtureBundle ("FixtureThree"), plugins.get(),
                                                juce::String::fromUTF8 ("My Pl\xc3\xbcg-ins \xe2\x99\xab")));

    auto scanner = launchLinked();
    scanner->sendScanRequest ("VST3", copy.getFullPathName());

    const auto replies = readUntilDone (*scanner);
    ASSERT_EQ (replies.size(), 4u);

    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ (replies[i].plugin.fileOrIdentifier, copy.getFullPathName());

    quitAndWait (*scanner);
    EXPECT_TRUE (scannerLines (scanner->getProcess()).contains ("[Scanner] Found 3 plugins in " + copy.getFullPathName()));
}
