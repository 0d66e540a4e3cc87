/*
 * Checks the scanner's log file against what the process printed, from its name to its end. Apart
 * from the name test, each test launches a real scanner that logs into logDirectory, lets it
 * answer scan requests, and then ends it by a quit or a kill. A scanner that quits takes its file
 * with it and one that is killed leaves it behind, so a test that wants the contents of a running
 * scanner's file reads them before quitAndWait.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>

#include "log/ScannerLog.h"
#include <telvor_scanner_wire/telvor_scanner_wire.h>

using namespace telvor;
using namespace telvor::detail;

using ScannerLogTest = ScannerTest;

TEST_F (ScannerLogTest, NameKeepsTheSignOfTheNumber)
{
    EXPECT_EQ (scannerLogFileName (-42), "telvor_scanner_-42.log");
    EXPECT_EQ (scannerLogFileName (7), "telvor_scanner_7.log");
    // The smallest 64-bit number has no positive counterpart, so a name built by negating the
    // number and adding a sign would go wrong here.
    EXPECT_EQ (scannerLogFileName (std::numeric_limits<juce::int64>::min()), "telvor_scanner_-9223372036854775808.log");
}

TEST_F (ScannerLogTest, FileIsNamedAfterARandomNumberAndMirrorsStandardOutput)
{
    auto scanner = launchLinked();
    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);

    const auto name = files[0].getFileName();
    const auto number = name.fromFirstOccurrenceOf ("telvor_scanner_", false, false).upToLastOccurrenceOf (".log", false, false);
    EXPECT_TRUE (name.startsWith ("telvor_scanner_") && name.endsWith (".log"));
    EXPECT_TRUE (number.trimCharactersAtStart ("-").containsOnly ("0123456789")) << name;
    // The round trip through a 64-bit integer catches what the digit check lets through: "007"
    // would come back as "7", and a number out of range would come back changed.
    EXPECT_EQ (juce::String (number.getLargeIntValue()), number);

    const auto fileLines = readLogLines (files[0]);
    // Compared while the scanner still waits for commands, since quitting prints more lines and
    // removes the file.
    EXPECT_EQ (fileLines, scannerLines (scanner->getProcess()));

    quitAndWait (*scanner);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (ScannerLogTest, UnwritableTemporaryDirectoryOnlyLosesTheFile)
{
    auto opts = options();
    opts.logDirectory = logDirectory.get().getChildFile ("does-not-exist");
    auto scanner = launchLinked (opts);

    scanner->sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());
    const auto replies = readUntilDone (*scanner);
    // One reply for each of the fixture's three plugins, and the one that ends the scan.
    ASSERT_EQ (replies.size(), 4u);
    EXPECT_EQ (replies[0].type, "PLUG");

    quitAndWait (*scanner);
    EXPECT_FALSE (opts.logDirectory.exists());
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());

    const auto lines = scannerLines (scanner->getProcess());
    EXPECT_TRUE (lines.contains ("[Scanner] DONE sent, waiting for QUIT"));
    EXPECT_EQ (lines[lines.size() - 1], "[Scanner] Shutting down");
}

TEST_F (ScannerLogTest, KilledScannerLeavesEveryLineBehind)
{
    auto scanner = launchLinked();

    // A path with a line feed in it: the line is written unchanged and spans two lines.
    scanner->sendScanRequest ("VST3", "/no/such\nplugin.vst3");
    readUntilDone (*scanner);
    const auto path = fixture ("FixtureThree").getFullPathName();
    scanner->sendScanRequest ("VST3", path);
    readUntilDone (*scanner);
    // Replies come over the link and lines over standard output, so the last reply can arrive
    // before the last line does. Killing without this wait could cut off the lines compared below.
    ASSERT_TRUE (waitForLastLines (scanner->getProcess(), { "[Scanner] Found 3 plugins in " + path, "[Scanner] DONE sent, waiting for QUIT" }));

    scanner->getProcess().kill();
    ASSERT_TRUE (scanner->getProcess().waitForExit (5000));
    EXPECT_TRUE (endedByKill (scanner->getProcess()));

    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);

    const auto fileLines = readLogLines (files[0]);

    EXPECT_EQ (fileLines, scanner->getProcess().getOutputLines());
    EXPECT_TRUE (fileLines.contains ("[Scanner] Scanning single plugin: /no/such"));
    EXPECT_TRUE (fileLines.contains ("plugin.vst3 (format: VST3)"));
    EXPECT_EQ (fileLines[fileLines.size() - 1], "[Scanner] DONE sent, waiting for QUIT");
}

TEST_F (ScannerLogTest, ClosedStandardStreamsStillLogToDisk)
{
    Seam::Faults faults;
    // With no standard output to wait on, the test can follow the scanner's progress only through
    // its replies, hence the second scan below.
    faults.closeStandardStreams = true;

    ScannerCoordinator scanner;
    ASSERT_TRUE (Seam::launch (scanner, options(), faults));

    const auto path = fixture ("FixtureThree").getFullPathName();
    scanner.sendScanRequest ("VST3", path);
    EXPECT_EQ (readUntilDone (scanner).size(), 4u);

    // Scans run one after another, so once the second is answered the first has logged all.
    scanner.sendScanRequest ("none", path);
    EXPECT_EQ (readUntilDone (scanner).size(), 2u);

    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);
    const auto text = files[0].loadFileAsString();
    // The line feed in each text shows that the line was written to its end.
    EXPECT_TRUE (text.contains ("[Scanner] Connected to main application\n"));
    EXPECT_TRUE (text.contains ("[Scanner] Found 3 plugins in " + path + "\n"));
    EXPECT_TRUE (text.contains ("[Scanner] DONE sent, waiting for QUIT\n"));

    quitAndWait (scanner);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}
