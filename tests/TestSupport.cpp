/*
 * Supplies what the tests share: finding built files, staging folders and bundles, starting and
 * stopping scanners, waiting with a time-out, and asking the system which processes still run.
 * Paths to built or source files go through buildPath, so one override moves them together. The
 * waiting helpers that return bool end as soon as their condition holds, and leave it to the
 * caller to fail the test. Questions about processes are answered from a process snapshot on
 * Windows and from /proc elsewhere.
 */
#include "TestSupport.h"

#include <csignal>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <tlhelp32.h>
#else
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    // The build's paths are the build machine's. Under Wine that machine's root is drive Z:.
    // A run that cannot reach the build (another user's, under a private folder) is given a
    // copy of what it needs, and told where (run-unprivileged.sh).
    juce::File buildPath (const char* path)
    {
       #if JUCE_WINDOWS
        // "/build/a" becomes "Z:\build\a". The two environment variables of the other branch are
        // not consulted here.
        return juce::File ("Z:" + juce::String (path).replaceCharacter ('/', '\\'));
       #else
        const juce::String text (path);

        // The build folder is tried first, so where it lies inside the source folder and both
        // variables are set, a built file is taken from the build's copy.
        for (const auto& [original, variable] : { std::pair<juce::String, const char*> { TELVOR_BUILD_DIR, "TELVOR_TEST_BUILD_DIR" },
                                                  std::pair<juce::String, const char*> { TELVOR_SOURCE_DIR, "TELVOR_TEST_SOURCE_DIR" } })
        {
            const auto copy = juce::SystemStats::getEnvironmentVariable (variable, {});

            // With the original /b and a copy in /tmp/c, the path /b/x becomes /tmp/c/x. The added
            // slash keeps a neighbour such as /b-old from matching. An unset variable leaves the
            // path to the next pair, or as it is.
            if (copy.isNotEmpty() && (text == original || text.startsWith (original + "/")))
                return juce::File (copy + text.substring (original.length()));
        }

        return juce::File (text);
       #endif
    }

    const char* moduleExtension()
    {
       #if JUCE_WINDOWS
        return ".vst3";
       #else
        return ".so";
       #endif
    }
}

juce::File sourceFile (const juce::String& relativePath)
{
    return buildPath (TELVOR_SOURCE_DIR).getChildFile (relativePath);
}

juce::File scannerExecutable()
{
    return buildPath (TELVOR_SCANNER_PATH);
}

juce::File scanToolExecutable()
{
    // The tool is expected beside the scanner and takes over its file extension, so one name
    // serves all platforms.
    return scannerExecutable().getSiblingFile ("telvor-scan").withFileExtension (scannerExecutable().getFileExtension());
}

juce::File hostileScannerExecutable()
{
    return buildPath (TELVOR_HOSTILE_SCANNER_PATH);
}

// Runs the tool to its end and gathers its status, output, peak memory and elapsed time. When the
// start fails or the time-out passes, only the seconds are filled in and the other fields keep the
// defaults of ToolRun.
ToolRun runScanTool (const juce::StringArray& arguments, const std::map<juce::String, juce::String>& environment, int timeoutMs)
{
    ScannerProcess tool;
    ScannerProcess::Options options;
    options.arguments = arguments;
    options.environment = environment;

   #if JUCE_LINUX
    // Under a reaper, which alone can tell the tool's own peak memory; as a subreaper, so that
    // the tool runs as a user runs it, outside a namespace.
    options.reaper = scannerExecutable();
    options.usePidNamespace = false;
   #endif

    ToolRun run;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    if (tool.start (scanToolExecutable(), options) && tool.waitForExit (timeoutMs))
    {
        run.status = tool.getExitCode();
        // All output lines come first and then all error lines, so the text does not show how the
        // two were interleaved.
        run.output = tool.getOutputLines().joinIntoString ("\n") + "\n" + tool.getErrorLines().joinIntoString ("\n");
        run.peakMemoryBytes = tool.getPeakMemoryBytes();
    }

    run.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    return run;
}

juce::File zamFolder()
{
    return buildPath (TELVOR_ZAM_DIR);
}

juce::File zamClapFolder()
{
    return buildPath (TELVOR_ZAM_CLAP_DIR);
}

juce::File clapFixture (const juce::String& behaviour)
{
    return buildPath (TELVOR_FIXTURE_DIR).getChildFile ("clap").getChildFile ("ClapFixture" + behaviour + ".clap");
}

juce::StringArray zamModules()
{
    return ModuleFinder::findModules ({ zamFolder().getFullPathName() });
}

void expectNeedsScan (const juce::File& cacheFile, const std::vector<NeedsScan>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The version is given at construction, so each case makes its own cache and loads the
        // same file again.
        ScanCache cache (cacheFile, c.version);
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.needsScan (c.file, c.retryFailed), c.expected);
    }
}

int journalEntries (const juce::File& cacheFile)
{
    juce::StringArray lines;
    // The journal lies beside the cache: cache.json has cache.json.journal. Each line that is not
    // empty counts as one entry, and a journal that does not exist gives 0.
    cacheFile.getSiblingFile (cacheFile.getFileName() + ".journal").readLines (lines);
    lines.removeEmptyStrings();
    return lines.size();
}

juce::File moduleBinary (const juce::File& bundle)
{
    // Searches the bundle at any depth and takes the first match. Only files are listed, because
    // on Windows a bundle folder has the same extension as its module. Without a match, [0] gives
    // an empty File.
    return bundle.findChildFiles (juce::File::findFiles, true, juce::String ("*") + moduleExtension())[0];
}

juce::File fixtureBundle (const juce::String& name)
{
    return buildPath (TELVOR_FIXTURE_DIR).getChildFile (name + ".vst3");
}

// On Windows the path to scan is the module file inside the bundle: a.vst3 becomes
// a.vst3\Contents\x86_64-win\a.vst3. Since that inner name is derived from the bundle's, a renamed
// bundle needs its module renamed too, as copyBundle does. Elsewhere the bundle folder itself is
// scanned.
juce::File moduleToScan (const juce::File& bundle)
{
   #if JUCE_WINDOWS
    return bundle.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
   #else
    return bundle;
   #endif
}

juce::File fixture (const juce::String& name)
{
    return moduleToScan (fixtureBundle (name));
}

bool endedByKill (const ScannerProcess& process)
{
   #if JUCE_WINDOWS
    // ScannerProcess::kill() ends the job, and with it the process, with exit code 1.
    return process.getExitCode() == 1 && ! process.isRunning();
   #else
    return process.getTerminationSignal() == SIGKILL;
   #endif
}

bool endedByCrash (const ScannerProcess& process)
{
   #if JUCE_WINDOWS
    // The value has its top bit set, so a signed 32-bit exit code holds it as a negative number.
    // The cast makes the comparison unsigned.
    return (juce::uint32) process.getExitCode() == 0xC0000005;
   #else
    return process.getTerminationSignal() == SIGSEGV;
   #endif
}

TemporaryDirectory::TemporaryDirectory()
{
    // The random part keeps test programs that run at the same time out of each other's folders.
    // This call only picks a free name, and the folder is made in the next step.
    directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("telvor-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()), {}, false);
    directory.createDirectory();
}

TemporaryDirectory::~TemporaryDirectory()
{
    // A test may leave names in it that the framework's own listing cannot read.
    SafeFiles::removeTree (directory);
}

juce::Array<juce::File> TemporaryDirectory::logFiles() const
{
    // Looks at the top level only, unlike waitForLoggedLine, which also finds logs in subfolders.
    return directory.findChildFiles (juce::File::findFiles, false, "telvor_scanner_*.log");
}

// Compares the eight fields that a PLUG message carries. Other fields are left out on purpose:
// they do not travel, so a description that was read back cannot have them.
void expectSameLinkFields (const juce::PluginDescription& actual, const juce::PluginDescription& expected)
{
    EXPECT_EQ (actual.name, expected.name);
    EXPECT_EQ (actual.pluginFormatName, expected.pluginFormatName);
    EXPECT_EQ (actual.manufacturerName, expected.manufacturerName);
    EXPECT_EQ (actual.version, expected.version);
    EXPECT_EQ (actual.fileOrIdentifier, expected.fileOrIdentifier);
    EXPECT_EQ (actual.uniqueId, expected.uniqueId);
    EXPECT_EQ (actual.isInstrument, expected.isInstrument);
    EXPECT_EQ (actual.category, expected.category);
}

// Collects replies up to and including DONE. The time-out applies to each reply, not to the whole
// exchange. When a wait brings nothing, the replies so far are returned without a DONE, so a
// caller must check the count or the last type.
std::vector<Reply> readUntilDone (ScannerCoordinator& coordinator, int timeoutMs)
{
    std::vector<Reply> replies;

    while (auto reply = coordinator.waitForReply (timeoutMs))
    {
        replies.push_back (*reply);

        if (replies.back().type == ScannerMessages::doneType)
            break;
    }

    return replies;
}

// Drops lines without the scanner's prefix, so that other output of the process does not upset a
// comparison.
juce::StringArray scannerLines (const ScannerProcess& process)
{
    juce::StringArray lines;

    for (const auto& line : process.getOutputLines())
        if (line.startsWith ("[Scanner] "))
            lines.add (line);

    return lines;
}

juce::File copyBundle (const juce::File& bundle, const juce::File& targetDirectory, const juce::String& newName)
{
    const auto target = targetDirectory.getChildFile (newName + ".vst3");
    bundle.copyDirectoryTo (target);

    // A VST3 bundle's module carries the bundle's name, so renaming the folder alone would leave a
    // module that is not found under the new name.
    for (const auto& module : target.getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, juce::String ("*") + moduleExtension()))
        module.moveFileTo (module.getSiblingFile (newName + moduleExtension()));

    return target;
}

#if JUCE_WINDOWS
bool createNativeFile (const NativePath& path, const std::string& content)
{
    const auto file = CreateFileW (path.get().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (file == INVALID_HANDLE_VALUE)
        return false;

    DWORD written = 0;
    // A short write counts as a failure, and the handle is closed either way.
    const auto ok = WriteFile (file, content.data(), (DWORD) content.size(), &written, nullptr) && written == content.size();
    CloseHandle (file);
    return ok;
}

bool createNativeFolder (const NativePath& path)                    { return CreateDirectoryW (path.get().c_str(), nullptr) != FALSE; }
bool renameNative (const NativePath& from, const NativePath& to)    { return MoveFileW (from.get().c_str(), to.get().c_str()) != FALSE; }
bool removeNativeFile (const NativePath& path)                      { return DeleteFileW (path.get().c_str()) != FALSE; }
#else
// The path goes to the system as NativePath holds it, with no juce::String in between, so a file
// name need not be valid text. An existing file is emptied first.
bool createNativeFile (const NativePath& path, const std::string& content)
{
    const auto fd = ::open (path.get().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    if (fd < 0)
        return false;

    // Fewer bytes written than asked for counts as a failure too, and the descriptor is closed in
    // both cases.
    const auto ok = ::write (fd, content.data(), content.size()) == (ssize_t) content.size();
    ::close (fd);
    return ok;
}

bool createNativeFolder (const NativePath& path)                    { return ::mkdir (path.get().c_str(), 0700) == 0; }
// rename() replaces an existing file at the target, where MoveFileW fails, so a test for both
// systems must not count on either.
bool renameNative (const NativePath& from, const NativePath& to)    { return ::rename (from.get().c_str(), to.get().c_str()) == 0; }
bool removeNativeFile (const NativePath& path)                      { return ::unlink (path.get().c_str()) == 0; }
#endif

// Checks the file in up to three passes: the raw characters, the numeric character references, and
// then, except on Windows, the whole document with xmllint. The first two passes name the
// offending character when they fail.
void expectWellFormedXml (const juce::File& file)
{
    const auto text = file.loadFileAsString();
    const auto forbidden = [] (juce::juce_wchar c)
    {
        // XML 1.0 excludes the control characters other than tab, line feed and carriage return,
        // the surrogates, and U+FFFE and U+FFFF. Writing one as a reference does not make it
        // legal, so both passes below use this same test.
        return (c < 0x20 && c != 0x9 && c != 0xa && c != 0xd) || (c >= 0xd800 && c < 0xe000) || c == 0xfffe || c == 0xffff || c > 0x10ffff;
    };

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        EXPECT_FALSE (forbidden (c)) << "a raw U+" << juce::String::toHexString ((int) c);
    }

    // Each round cuts the text off behind the next "&#". When there is no further one the result
    // is empty, which ends the loop.
    for (auto rest = text.fromFirstOccurrenceOf ("&#", false, false); rest.isNotEmpty(); rest = rest.fromFirstOccurrenceOf ("&#", false, false))
    {
        const auto reference = rest.upToFirstOccurrenceOf (";", false, false);
        // For "&#x1F;" the reference is "x1F", which gives 31 and is refused. For "&#10;" it is
        // "10", a line feed, which is allowed.
        const auto value = reference.startsWithIgnoreCase ("x") ? reference.substring (1).getHexValue32() : reference.getIntValue();
        EXPECT_FALSE (forbidden ((juce::juce_wchar) value)) << "&#" << reference;
    }

   #if ! JUCE_WINDOWS
    juce::ChildProcess xmllint;
    ASSERT_TRUE (xmllint.start (juce::StringArray { "xmllint", "--noout", file.getFullPathName() }))
        << "xmllint is not installed (the test set-up installs it)";
    // The output is read to its end before the exit code is asked for, so xmllint cannot block on
    // a full pipe, and its complaint is at hand for the failure message.
    const auto said = xmllint.readAllProcessOutput();
    EXPECT_EQ (xmllint.getExitCode(), 0u) << said;
   #endif
}

// Makes a module file larger by adding zeros behind its end. The code and data in front stay as
// they were, so the module can still be loaded.
void growModule (const juce::File& bundle, size_t bytes)
{
    const juce::MemoryBlock padding (bytes, true);
    EXPECT_TRUE (moduleBinary (bundle).appendData (padding.getData(), padding.getSize()));
}

InterruptedScan::InterruptedScan (const juce::File& work)
    : plugins (work.getChildFile ("plugins")), cacheFile (work.getChildFile ("cache.json"))
{
    plugins.createDirectory();
    // The names run a, b, c and the padding is 2 MiB, 1 MiB and none, so order by name and order
    // by falling size agree while the unpadded modules differ by less than 1 MiB. The blocking
    // module has to come last, because waitUntilStuck expects the other two to be stored before
    // it.
    growModule (copyBundle (fixtureBundle ("FixtureThree"), plugins, "a-Three"), 2 << 20);
    growModule (copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "b-Empty"), 1 << 20);
    copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "c-Blocks");
}

juce::StringArray InterruptedScan::arguments() const
{
    // The cache file named here is the one whose journal waitUntilStuck counts and which
    // expectInterrupted loads.
    return { "-j", "1", "-t", "0", "--cache", cacheFile.getFullPathName(), plugins.getFullPathName() };
}

bool InterruptedScan::waitUntilStuck() const
{
    // The first two are stored, and the scanner has taken the request for the third, as its
    // log says: an interrupt before that would find the tool between modules.
    const auto blocking = moduleToScan (plugins.getChildFile ("c-Blocks.vst3")).getFullPathName();

    // Up to 400 pauses of 50 ms allow about 20 seconds for the two entries. The log line below
    // gets 20 seconds of its own.
    for (int i = 0; i < 400 && journalEntries (cacheFile) < 2; ++i)
        juce::Thread::sleep (50);

    // Exactly two: fewer means that the time ran out, and a third would mean that the blocking
    // module was stored as well. If the count is wrong, the log is not waited for.
    return journalEntries (cacheFile) == 2
            && waitForLoggedLine (cacheFile.getSiblingFile ("scanner-logs"), "[Scanner] Scanning single plugin: " + blocking + " (format: VST3)", 20000);
}

void InterruptedScan::expectInterrupted (int exitCode, const juce::String& output) const
{
    EXPECT_EQ (exitCode, 130);
    EXPECT_TRUE (output.contains ("Interrupted: 1 modules were not scanned.")) << output;

    ScanCache cache (cacheFile, "any");
    // This load has to come before the JSON is parsed below, because the file is examined in the
    // state in which loading leaves it.
    EXPECT_TRUE (cache.load().wasOk());
    EXPECT_EQ (cache.size(), 2u);

    // Loaded, the cache's file holds them whole.
    juce::StringArray cached;
    const auto stored = juce::JSON::parse (cacheFile);

    // If there is no array of entries, the list stays empty and the comparison at the end fails,
    // so a missing array is not passed over.
    if (const auto* entries = stored["entries"].getArray())
        for (const auto& entry : *entries)
            cached.add (entry["result"]["file"].toString());

    // Sorted, so that the order of the entries in the file does not matter.
    cached.sort (false);
    EXPECT_EQ (cached, juce::StringArray (moduleToScan (plugins.getChildFile ("a-Three.vst3")).getFullPathName(),
                                          moduleToScan (plugins.getChildFile ("b-Empty.vst3")).getFullPathName()));
}

// Returns a fresh copy that a test may change before launching. The logs go to the test's own
// folder, so logFiles() counts the scanners of this test alone.
ScannerCoordinator::Options ScannerTest::options() const
{
    ScannerCoordinator::Options opts;
    opts.executable = scannerExecutable();
    opts.logDirectory = logDirectory.get();
    return opts;
}

// Launches a scanner and waits for both of its start lines, so that a test begins with one that is
// ready for requests. Failures are recorded without ending the test, and the pointer returned is
// not null even then. The caller ends the scanner with quitAndWait.
std::unique_ptr<ScannerCoordinator> ScannerTest::launchLinked (ScannerCoordinator::Options opts, const Seam::Faults& faults)
{
    auto coordinator = std::make_unique<ScannerCoordinator>();
    const auto launched = Seam::launch (*coordinator, opts, faults);
    EXPECT_TRUE (launched.wasOk()) << launched.getErrorMessage();
    // The two lines may come in either order: the link thread takes the start message while
    // the message thread is still finishing its start.
    EXPECT_TRUE (waitForLine (coordinator->getProcess(), "[Scanner] Connected to main application"));
    EXPECT_TRUE (waitForLine (coordinator->getProcess(), "[Scanner] Initialized successfully, waiting for commands"));
    return coordinator;
}

void ScannerTest::quitAndWait (ScannerCoordinator& coordinator)
{
    EXPECT_TRUE (coordinator.sendQuit());
    EXPECT_TRUE (coordinator.getProcess().waitForExit (10000));
    // Status 0 tells an orderly end from a crash or a kill, so a scanner that merely went away
    // does not pass.
    EXPECT_EQ (coordinator.getProcess().getExitCode(), 0);
}

bool waitForLine (const ScannerProcess& process, const juce::String& text, int timeoutMs)
{
    // The text must equal a whole line; a part of one does not match.
    return process.waitForOutput ([&] (const juce::StringArray& lines) { return lines.contains (text); }, timeoutMs);
}

bool waitForLoggedLine (const juce::File& logDirectory, const juce::String& text, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    do
    {
        // The folder is listed again in each round, since the log may not exist yet when the wait
        // begins. The loop tests its condition last, so even a time-out of 0 reads the logs once.
        for (const auto& log : logDirectory.findChildFiles (juce::File::findFiles, true, "telvor_scanner_*.log"))
            if (readLogLines (log).contains (text))
                return true;

        juce::Thread::sleep (20);
    }
    while (juce::Time::getMillisecondCounter() < deadline);

    return false;
}

// Runs the message loop in slices of 20 ms, so that callbacks which the condition depends on can
// be delivered. It must be called on the message thread. The condition is evaluated repeatedly,
// and once more at the end, so that a change in the last slice still counts; it should therefore
// have no side effects.
bool runMessagesUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! done() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    return done();
}

bool waitForLastLines (const ScannerProcess& process, const juce::StringArray& lastLines, int timeoutMs)
{
    return process.waitForOutput ([&] (const juce::StringArray& lines)
    {
        // With fewer lines than wanted, the index below would be negative. An empty list of wanted
        // lines matches at once.
        if (lines.size() < lastLines.size())
            return false;

        // Compares the tail: with ten lines and three wanted, the lines at 7, 8 and 9 are looked
        // at.
        for (int i = 0; i < lastLines.size(); ++i)
            if (lines[lines.size() - lastLines.size() + i] != lastLines[i])
                return false;

        return true;
    }, timeoutMs);
}

#if JUCE_WINDOWS
bool processIsRunning (int pid)
{
    const auto process = OpenProcess (SYNCHRONIZE, FALSE, (DWORD) pid);

    if (process == nullptr)
        return false;

    // An ended process can still be opened while somebody holds a handle to it, so opening it
    // proves nothing. Its handle becomes signalled at its end, and a wait of 0 ms that times out
    // therefore means that it is running.
    const auto running = WaitForSingleObject (process, 0) == WAIT_TIMEOUT;
    CloseHandle (process);
    return running;
}

juce::Array<int> scannerChildren()
{
    return scannerChildrenOf ((int) GetCurrentProcessId());
}

bool consoleEventsRequired()
{
    return juce::SystemStats::getEnvironmentVariable ("TELVOR_REQUIRE_CONSOLE_EVENTS", {}).isNotEmpty();
}

// Turns a refused console event into a failure where the environment demands such events, and into
// a skip elsewhere. GTEST_SKIP returns from this function only, so the calling test must return by
// itself.
void consoleEventRefused (unsigned long error)
{
    if (consoleEventsRequired())
        ADD_FAILURE() << "GenerateConsoleCtrlEvent failed, error " << error;
    else
        GTEST_SKIP() << "this system refused to send a console event (GenerateConsoleCtrlEvent, error " << error << ")";
}

bool runningUnderWine()
{
    // Wine's ntdll exports this function, while that of Windows does not.
    return GetProcAddress (GetModuleHandleW (L"ntdll.dll"), "wine_get_version") != nullptr;
}

namespace
{
    template <typename Wanted>
    juce::Array<int> runningProcesses (Wanted&& wanted)
    {
        juce::Array<int> pids;
        const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0);

        if (snapshot == INVALID_HANDLE_VALUE)
            return pids;

        PROCESSENTRY32W entry {};
        // Process32FirstW fails unless the structure's size is filled in beforehand.
        entry.dwSize = sizeof (entry);

        for (auto more = Process32FirstW (snapshot, &entry); more; more = Process32NextW (snapshot, &entry))
            if (wanted (entry) && processIsRunning ((int) entry.th32ProcessID))
                pids.add ((int) entry.th32ProcessID);

        CloseHandle (snapshot);
        return pids;
    }
}

juce::Array<int> scannerChildrenOf (int parentPid)
{
    return runningProcesses ([parentPid] (const PROCESSENTRY32W& entry)
    {
        return entry.th32ParentProcessID == (DWORD) parentPid && juce::String (entry.szExeFile).equalsIgnoreCase ("telvor-plugin-scanner.exe");
    });
}

juce::Array<int> processesRunning (const juce::File& executable)
{
    return runningProcesses ([name = executable.getFileName()] (const PROCESSENTRY32W& entry)
    {
        // szExeFile holds a name without its folder, so programs of the same name in other folders
        // are counted too.
        return juce::String (entry.szExeFile).equalsIgnoreCase (name);
    });
}
#else
bool processIsRunning (int pid)
{
    // The state follows the name, which is in parentheses and may hold blanks.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // From "12 (my prog) S 1" this takes "S". The last parenthesis is used because the name may
    // contain one itself. Z is a process that has ended but is not yet reaped, and X a dead one.
    // For an unknown pid the file reads as empty, which counts as not running.
    const auto state = stat.fromLastOccurrenceOf (")", false, false).trim().substring (0, 1);
    return stat.isNotEmpty() && state != "Z" && state != "X";
}

namespace
{
    bool runsUnder (const juce::File& proc, const juce::File& directory)
    {
        // The variables are separated by zero bytes, where text would end; the folder's own
        // and any inside it count (a session gives each scanner a folder of its own).
        juce::MemoryBlock environment;
        // If the environment cannot be read, the block stays empty and the process does not count
        // as a match.
        proc.getChildFile ("environ").loadFileAsData (environment);
        const auto* bytes = static_cast<const char*> (environment.getData());
        const auto wanted = "TMPDIR=" + directory.getFullPathName();

        for (size_t start = 0; start < environment.getSize();)
        {
            // The length is bounded by what is left of the block, in case the last variable has no
            // zero after it.
            const auto length = strnlen (bytes + start, environment.getSize() - start);
            const auto variable = Utf8Text::fromBytes (bytes + start, length);

            // With the folder /tmp/a, both /tmp/a and /tmp/a/1 match, but /tmp/ab does not.
            if (variable == wanted || variable.startsWith (wanted + "/"))
                return true;

            start += length + 1;
        }

        return false;
    }
}

// Finds processes by the environment they were started with, which children inherit. A daemon that
// has changed its session and lost its parent is therefore still found, where a walk down the
// process tree would miss it.
juce::Array<int> processesRunningUnder (const juce::File& directory)
{
    juce::Array<int> pids;

    // Entries of /proc that are not processes, such as "sys", give the number 0 and are passed
    // over.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        if (const auto pid = entry.getFile().getFileName().getIntValue(); pid > 0 && processIsRunning (pid) && runsUnder (entry.getFile(), directory))
            pids.add (pid);

    return pids;
}

bool nothingRunsUnder (const juce::File& directory)
{
    // At most 100 pauses of 50 ms, so about five seconds besides the time that the listings take.
    for (int i = 0; i < 100 && ! processesRunningUnder (directory).isEmpty(); ++i)
        juce::Thread::sleep (50);

    return processesRunningUnder (directory).isEmpty();
}

int scannerPidOf (const ScannerProcess& process)
{
    // The system lists a process's children by the ids this process knows them by, namespace
    // or not.
    const auto pid = juce::String (process.getPid());
    // The process started is the reaper, and the scanner is its child. The file lists the
    // children's ids separated by blanks, of which the first is taken. The result is 0 if there is
    // no child.
    return juce::File ("/proc/" + pid + "/task/" + pid + "/children").loadFileAsString().trim().getIntValue();
}

// Counts reapers rather than scanners, by name and parent. Their state is not looked at, so one
// that has ended but was not waited for is still listed, which lets the check at the end of the
// test program notice it.
juce::Array<int> scannerChildren()
{
    // Each scanner runs under a reaper of ours, which is the process's own child.
    juce::Array<int> pids;
    const auto self = juce::String (getpid());

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();

        if (pid <= 0 || entry.getFile().getChildFile ("comm").loadFileAsString().trim() != "telvor-reaper")
            continue;

        // Field 4 of stat is the parent's id; the name in field 2 holds no blanks here.
        const auto fields = juce::StringArray::fromTokens (entry.getFile().getChildFile ("stat").loadFileAsString(), " ", {});

        // In "12 (telvor-reaper) S 7" the parent's id 7 is at index 3. If the process went away in
        // the meantime, there is no such field and nothing matches.
        if (fields[3] == self)
            pids.add (pid);
    }

    return pids;
}
#endif

bool scannersEnded (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    // The children are looked at before the clock, so a call with a time-out of 0 still succeeds
    // when none is left.
    while (! scannerChildren().isEmpty())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;

        juce::Thread::sleep (20);
    }

    return true;
}
