#pragma once

#include "LogLines.h"
#include "ScannerCoordinatorTestSeam.h"

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_wire/telvor_scanner_wire.h>

// The tests reach inside: what a host may use, and what it may not.
#include <telvor_scanner_host/boundary/BoundedJson.h>
#include <telvor_scanner_host/boundary/LeftBehindLog.h>
#include <telvor_scanner_host/boundary/NativePath.h>
#include <telvor_scanner_host/boundary/OutputTail.h>
#include <telvor_scanner_host/boundary/SafeFiles.h>
#include <telvor_scanner_host/boundary/ScannerReplyChecker.h>
#include <telvor_scanner_host/files/FileLock.h>
#include <telvor_scanner_host/files/ModuleFinder.h>
#include <telvor_scanner_host/files/ModuleFingerprint.h>
#include <telvor_scanner_host/files/ModuleInfo.h>
#include <telvor_scanner_host/files/ScanCache.h>
#include <telvor_scanner_host/files/ScannerFolder.h>
#include <telvor_scanner_host/files/ShadowBundle.h>
#include <telvor_scanner_host/process/ChildProcessLink.h>
#include <telvor_scanner_host/process/ScannerCoordinator.h>
#include <telvor_scanner_host/process/ScannerProcess.h>
#include <telvor_scanner_host/session/ScannerPool.h>
#include <telvor_scanner_host/session/ScannerSession.h>

#include <gtest/gtest.h>

#include <vector>

using namespace telvor;
using namespace telvor::detail;

namespace juce
{
    // Readable failure messages for the framework's text types.
    inline void PrintTo (const String& s, std::ostream* os)        { *os << '"' << s.toStdString() << '"'; }
    inline void PrintTo (const StringArray& a, std::ostream* os)   { *os << "\n  " << a.joinIntoString ("\n  ").toStdString(); }
}


/** Paths that the build hands to the tests. */
juce::File scannerExecutable();

/** A file of the project's sources, by its path from the project's folder. */
juce::File sourceFile (const juce::String& relativePath);

/** telvor-scan, beside the scanner. */
juce::File scanToolExecutable();

/** The stand-in scanner that misbehaves as each module's name asks (tests/hostile). */
juce::File hostileScannerExecutable();

/** A run of telvor-scan. */
struct ToolRun
{
    int status = -1;
    juce::String output;           ///< standard output, then standard error
    double seconds = 0;
    juce::int64 peakMemoryBytes = 0;
};

/** Runs telvor-scan with the given changes to its environment, and waits for it. */
ToolRun runScanTool (const juce::StringArray& arguments, const std::map<juce::String, juce::String>& environment = {},
                     int timeoutMs = 60000);

/** The folder of the real third-party bundles of the zam-plugins collection built for this
    system: Debian's package on Linux, the cross-built copy on Windows.
*/
juce::File zamFolder();

/** The folder of the CLAP builds of the same collection (Debian's on Linux, the cross-built
    copy's on Windows).
*/
juce::File zamClapFolder();

/** A CLAP fixture module, ClapFixture<behaviour>.clap. */
juce::File clapFixture (const juce::String& behaviour);

/** What a scan request names for each module in zamFolder(). */
juce::StringArray zamModules();

/** The shared library inside a bundle, the file whose time tells that a module changed. */
juce::File moduleBinary (const juce::File& bundle);

/** A fixture's bundle folder, Name.vst3. */
juce::File fixtureBundle (const juce::String& name);

/** What a scan request names for a bundle: the bundle itself on Linux, the module file inside
    it (Name.vst3/Contents/x86_64-win/Name.vst3) on Windows, where the framework's VST3 format
    examines the module file.
*/
juce::File moduleToScan (const juce::File& bundle);

/** What a scan request names for a fixture. */
juce::File fixture (const juce::String& name);

/** True if the process ended because ScannerProcess::kill() killed it. */
bool endedByKill (const ScannerProcess& process);

/** True if the process ended in a crash (an invalid memory access). */
bool endedByCrash (const ScannerProcess& process);

/** Expects a file to be XML 1.0 that any parser reads: no character that XML forbids, raw or
    as a reference, and, on Linux, read by a parser that holds to the standard (xmllint, which
    the test set-up installs).
*/
void expectWellFormedXml (const juce::File& file);

/** File operations on paths as the system spells them, which need not be text: the standard
    library's own turn a name into text first on Windows, and fail on one that is not.
*/
bool createNativeFile (const NativePath& path, const std::string& content);
bool createNativeFolder (const NativePath& path);
bool renameNative (const NativePath& from, const NativePath& to);
bool removeNativeFile (const NativePath& path);

/** A directory of its own for one test, removed again at the end. */
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    const juce::File& get() const noexcept   { return directory; }

    /** The scanner log files in the directory. */
    juce::Array<juce::File> logFiles() const;

private:
    juce::File directory;
};

/** One message from the scanner, as the coordinator decodes it. */
using Reply = ScannerReply;

/** Expects the eight fields that the link carries to be equal. */
void expectSameLinkFields (const juce::PluginDescription& actual, const juce::PluginDescription& expected);

/** Reads replies up to and including the next DONE; stops early if nothing comes in time. */
std::vector<Reply> readUntilDone (ScannerCoordinator& coordinator, int timeoutMs = 20000);

/** The lines that the scanner wrote to standard output that came from its log. */
juce::StringArray scannerLines (const ScannerProcess& process);

/** Copies a VST3 bundle under a new name (renaming the module inside it to match). */
juce::File copyBundle (const juce::File& bundle, const juce::File& targetDirectory, const juce::String& newName);

/** Makes a bundle's module bigger by some bytes after its end, which are never loaded: a job
    scans the biggest modules first.
*/
void growModule (const juce::File& bundle, size_t bytes);

/** A scan that an interrupt ends: three modules in a "plugins" folder under work, scanned in
    this order (the first two made the biggest): one with three plug-ins, one without, and one
    that never answers. The tool is run on it with one scanner, no time-out and its cache in
    work.
*/
struct InterruptedScan
{
    explicit InterruptedScan (const juce::File& work);

    /** The tool's arguments. */
    juce::StringArray arguments() const;

    /** Waits until the first two results are in the cache's journal and the scanner has
        logged that it was asked about the third: the tool is then stuck in it. True if both
        came.
    */
    bool waitUntilStuck() const;

    /** Expects what an interrupted tool leaves: exit status 130, the line that says that one
        module was not scanned, and a cache that holds the two that were.
    */
    void expectInterrupted (int exitCode, const juce::String& output) const;

    juce::File plugins, cacheFile;
};

/** A test fixture that starts scanners whose logs go to a private directory. */
class ScannerTest  : public testing::Test
{
protected:
    ScannerCoordinator::Options options() const;

    /** Starts a linked scanner and waits until it has taken the start message and logged
        that it is ready.
    */
    std::unique_ptr<ScannerCoordinator> launchLinked (ScannerCoordinator::Options opts, const Seam::Faults& faults = {});
    std::unique_ptr<ScannerCoordinator> launchLinked()    { return launchLinked (options()); }

    /** Sends QUIT and waits for the scanner to end; expects exit status 0. */
    void quitAndWait (ScannerCoordinator& coordinator);

    TemporaryDirectory logDirectory;
};

#if ! JUCE_WINDOWS
/** The ids of running processes whose TMPDIR lies inside the given directory, whatever they
    are: a scanner's temporary folder is its log folder, and what its plug-in starts inherits it.
*/
juce::Array<int> processesRunningUnder (const juce::File& directory);

/** True once no process runs under the directory (processesRunningUnder()), waiting up to five
    seconds for what was killed to be gone.
*/
bool nothingRunsUnder (const juce::File& directory);

/** The id of the program that a ScannerProcess runs (it runs under a reaper of ours), as this
    process sees it.
*/
int scannerPidOf (const ScannerProcess& process);
#endif

/** One question to a cache: must this file be scanned again (with --retry-failed or not), for
    the scanner version given?
*/
struct NeedsScan
{
    const char* what;
    juce::String file;
    bool retryFailed;
    juce::String version;
    bool expected;
};

/** Loads the cache file for each version asked about, and expects each answer. */
void expectNeedsScan (const juce::File& cacheFile, const std::vector<NeedsScan>& cases);

/** The results stored so far in the journal beside a cache file (FILE.journal). */
int journalEntries (const juce::File& cacheFile);

/** True while the process with this id runs (a zombie does not count). */
bool processIsRunning (int pid);

/** The ids of this process's children that hold scanners, running or not yet reaped (on
    Linux the reapers that the scanners run under).
*/
juce::Array<int> scannerChildren();

/** True once no child holds a scanner (scannerChildren()), waiting up to timeoutMs: scanners
    that are no longer used quit in the background, in a few milliseconds.
*/
bool scannersEnded (int timeoutMs = 10000);

#if JUCE_WINDOWS
/** The ids of running scanners that the given process started (Windows keeps a process's
    parent id after the parent has ended).
*/
juce::Array<int> scannerChildrenOf (int parentPid);

/** The ids of running processes, whoever started them, whose executable has the file name of
    the one given.
*/
juce::Array<int> processesRunning (const juce::File& executable);

/** True where a console event that the system refuses must fail a test instead of skipping
    it: in the run inside a pseudo-terminal, where Wine delivers them.
*/
bool consoleEventsRequired();

/** True when this Windows program runs under Wine. */
bool runningUnderWine();

/** For a test whose console event the system refused to send: fails the test where console
    events are required (consoleEventsRequired()), and otherwise reports it as not run. Return
    from the test right after it.
*/
void consoleEventRefused (unsigned long error);
#endif

/** Waits until the scanner has logged a line with the given text. */
bool waitForLine (const ScannerProcess& process, const juce::String& text, int timeoutMs = 10000);

/** Waits until a scanner whose log lies somewhere under the directory (as a session's scanners'
    do, each in a folder of its own) has logged a line with the given text.
*/
bool waitForLoggedLine (const juce::File& logDirectory, const juce::String& text, int timeoutMs = 10000);

/** Runs the message loop until done() is true, or timeoutMs has passed; returns done(). On the
    message thread.
*/
bool runMessagesUntil (const std::function<bool()>& done, int timeoutMs);

/** Waits until the scanner's log lines end with the given lines. */
bool waitForLastLines (const ScannerProcess& process, const juce::StringArray& lastLines, int timeoutMs = 10000);
