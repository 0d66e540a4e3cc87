/*
 * Finds and watches the processes that tests start, by asking the system each time rather than
 * keeping any record. On Windows a process snapshot is filtered by parent or program name; on
 * Linux the entries under /proc are filtered by name and parent, or by the TMPDIR in their
 * environment. The waiting functions poll these lookups until nothing is found or time runs out.
 */
#include "Processes.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <gtest/gtest.h>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <tlhelp32.h>
#else
 #include <unistd.h>
#endif

using telvor::Utf8Text;

#if JUCE_WINDOWS
bool processIsRunning (int pid)
{
    // SYNCHRONIZE is the one right that the wait below needs. Opening alone does not prove that
    // the process runs, since an ended process still exists while someone holds a handle to it.
    const auto process = OpenProcess (SYNCHRONIZE, FALSE, (DWORD) pid);

    if (process == nullptr)
        return false;

    // A wait of zero only polls: a process handle is signalled once the process has ended, so a
    // time-out means that it still runs.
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

void consoleEventRefused (unsigned long error)
{
    // GTEST_SKIP returns from this function only, which is why the calling test has to return by
    // itself.
    if (consoleEventsRequired())
        ADD_FAILURE() << "GenerateConsoleCtrlEvent failed, error " << error;
    else
        GTEST_SKIP() << "this system refused to send a console event (GenerateConsoleCtrlEvent, error " << error << ")";
}

bool runningUnderWine()
{
    // Wine's ntdll exports this function and Windows's own does not.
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
        // Process32FirstW fails unless the size is set beforehand.
        entry.dwSize = sizeof (entry);

        // The snapshot is a moment old, so a process that has ended since is checked for and left
        // out.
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
        return juce::String (entry.szExeFile).equalsIgnoreCase (name);
    });
}
#else
bool processIsRunning (int pid)
{
    // The state follows the name, which is in parentheses and may hold blanks.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // From "12 (a b) S 7" this takes "S". The last parenthesis is the one to search for, as the
    // name may hold one too. Z is a zombie and X a dead process; an empty text means that there is
    // no such process.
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
        // If the environment cannot be read, the block stays empty, the loop does not run and the
        // process does not count.
        proc.getChildFile ("environ").loadFileAsData (environment);
        const auto* bytes = static_cast<const char*> (environment.getData());
        const auto wanted = "TMPDIR=" + directory.getFullPathName();

        for (size_t start = 0; start < environment.getSize();)
        {
            const auto length = strnlen (bytes + start, environment.getSize() - start);
            const auto variable = Utf8Text::fromBytes (bytes + start, length);

            // The slash keeps a sibling out: for /tmp/a, the value /tmp/a/b counts and /tmp/ab
            // does not.
            if (variable == wanted || variable.startsWith (wanted + "/"))
                return true;

            start += length + 1;
        }

        return false;
    }
}

juce::Array<int> processesRunningUnder (const juce::File& directory)
{
    juce::Array<int> pids;

    // Names in /proc that are not numbers, such as "self", read as 0 and are skipped.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        if (const auto pid = entry.getFile().getFileName().getIntValue(); pid > 0 && processIsRunning (pid) && runsUnder (entry.getFile(), directory))
            pids.add (pid);

    return pids;
}

bool nothingRunsUnder (const juce::File& directory)
{
    for (int i = 0; i < 100 && ! processesRunningUnder (directory).isEmpty(); ++i)
        juce::Thread::sleep (50);

    return processesRunningUnder (directory).isEmpty();
}


juce::Array<int> scannerChildren()
{
    // Each scanner runs under a reaper of ours, which is the process's own child.
    juce::Array<int> pids;
    const auto self = juce::String (getpid());

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();

        // The kernel cuts comm to 15 characters; this name has 13, so it compares whole.
        if (pid <= 0 || entry.getFile().getChildFile ("comm").loadFileAsString().trim() != "telvor-reaper")
            continue;

        // Field 4 of stat is the parent's id; the name in field 2 holds no blanks here.
        const auto fields = juce::StringArray::fromTokens (entry.getFile().getChildFile ("stat").loadFileAsString(), " ", {});

        // Counting from zero, "12 (telvor-reaper) S 7" has the parent 7 at index 3. The state is
        // not looked at, so an unreaped zombie counts as well.
        if (fields[3] == self)
            pids.add (pid);
    }

    return pids;
}
#endif

bool scannersEnded (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    // The children are looked up before the clock, so even a time-out of 0 gets one look.
    while (! scannerChildren().isEmpty())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;

        juce::Thread::sleep (20);
    }

    return true;
}
