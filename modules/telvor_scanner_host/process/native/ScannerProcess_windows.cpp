#include "../ScannerProcess.h"
#include "../../boundary/NativePath.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>

namespace telvor::detail
{

namespace
{
    // The ids of a job's processes, as many as a scanner may hold.
    struct JobProcessList
    {
        JOBOBJECT_BASIC_PROCESS_ID_LIST header;
        ULONG_PTR more[1023];
    };

    // How the C run-time of the child splits its command line back into arguments: an
    // argument with a blank, a tab or a quote goes in quotes, a quote inside it is escaped,
    // and backslashes are doubled only where they come before a quote.
    void appendQuotedArgument (std::wstring& commandLine, const std::wstring& argument)
    {
        if (! commandLine.empty())
            commandLine += L' ';

        if (! argument.empty() && argument.find_first_of (L" \t\n\v\"") == std::wstring::npos)
        {
            commandLine += argument;
            return;
        }

        commandLine += L'"';

        for (auto it = argument.begin();; ++it)
        {
            size_t backslashes = 0;

            while (it != argument.end() && *it == L'\\')
            {
                ++it;
                ++backslashes;
            }

            if (it == argument.end())
            {
                commandLine.append (backslashes * 2, L'\\');
                break;
            }

            if (*it == L'"')
            {
                commandLine.append (backslashes * 2 + 1, L'\\');
                commandLine += L'"';
            }
            else
            {
                commandLine.append (backslashes, L'\\');
                commandLine += *it;
            }
        }

        commandLine += L'"';
    }

    std::wstring wide (const juce::String& s)
    {
        return NativePath::fromText (s);
    }

    // Our environment with the overrides applied, as the block CreateProcessW takes. Names on
    // Windows are compared without regard to case.
    std::wstring buildEnvironment (const std::map<juce::String, juce::String>& overrides)
    {
        std::vector<std::wstring> entries;

        if (auto* block = GetEnvironmentStringsW())
        {
            for (auto* entry = block; *entry != 0; entry += wcslen (entry) + 1)
            {
                const std::wstring text (entry);
                // Entries such as "=C:=C:\" name a drive's current folder; they start with '='.
                const auto name = juce::String (text.substr (0, text.find (L'=', 1)).c_str());
                const bool overridden = std::any_of (overrides.begin(), overrides.end(),
                                                     [&] (const auto& o) { return o.first.equalsIgnoreCase (name); });

                if (! overridden)
                    entries.push_back (text);
            }

            FreeEnvironmentStringsW (block);
        }

        for (const auto& [name, value] : overrides)
            if (value.isNotEmpty())
                entries.push_back (wide (name + "=" + value));

        std::sort (entries.begin(), entries.end(), [] (const std::wstring& a, const std::wstring& b)
        {
            return _wcsicmp (a.c_str(), b.c_str()) < 0;
        });

        std::wstring block;

        for (const auto& e : entries)
            block.append (e).push_back (L'\0');

        block.push_back (L'\0');
        return block;
    }

    struct Handle
    {
        HANDLE h = nullptr;

        Handle() = default;
        explicit Handle (HANDLE handle) : h (handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
        ~Handle()                           { reset(); }
        Handle (const Handle&) = delete;
        Handle& operator= (const Handle&) = delete;

        void reset (HANDLE handle = nullptr)
        {
            if (h != nullptr)
                CloseHandle (h);

            h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
        }

        HANDLE release()                    { auto r = h; h = nullptr; return r; }
    };

    // Inheritable handles are made and handed out under one lock, so that a scanner started
    // on another thread at the same moment cannot inherit this one's output pipes (and keep
    // them open after this one has ended).
    std::mutex& inheritanceLock()
    {
        static std::mutex m;
        return m;
    }

    juce::String systemErrorText (DWORD error)
    {
        wchar_t* text = nullptr;
        FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                        nullptr, error, 0, reinterpret_cast<LPWSTR> (&text), 0, nullptr);
        const auto result = text != nullptr ? juce::String (text).trim() : "error " + juce::String ((juce::int64) error);
        LocalFree (text);
        return result;
    }

    juce::String describeExitCode (DWORD code)
    {
        struct Known { DWORD code; const char* name; };

        static const Known known[] =
        {
            { 0xC0000005, "access violation" },
            { 0xC00000FD, "stack overflow" },
            { 0xC0000409, "stack buffer overrun" },
            { 0xC000001D, "illegal instruction" },
            { 0xC0000096, "privileged instruction" },
            { 0xC0000094, "integer division by zero" },
            { 0xC0000095, "integer overflow" },
            { 0xC000008E, "floating-point division by zero" },
            { 0xC0000006, "in-page error" },
            { 0xC0000017, "out of memory" },
            { 0xC0000374, "heap corruption" },
            { 0xC0000135, "a DLL it needs was not found" },
            { 0xC0000142, "a DLL failed to initialise" },
            { 0xC000013A, "interrupted by Ctrl-C or Ctrl-Break" },
            { 0x80000003, "breakpoint" },
            { 0xE06D7363, "unhandled C++ exception" },
        };

        for (const auto& k : known)
            if (k.code == code)
                return juce::String (k.name) + " (0x" + juce::String::toHexString ((juce::int64) code).toUpperCase() + ")";

        // The C run-time's abort() ends the process with exit status 3.
        if (code == 3)
            return "exit status 3 (abort)";

        if ((code & 0xF0000000) == 0xC0000000)
            return "exception 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase();

        return "exit status " + juce::String ((juce::int64) code);
    }
}

juce::Result ScannerProcess::start (const juce::File& executable, const Options& options, std::function<void()> onExit)
{
    jassert (pid == 0);

    const auto fail = [&executable] (DWORD error)
    {
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": " + systemErrorText (error));
    };

    std::wstring commandLine;
    appendQuotedArgument (commandLine, wide (executable.getFullPathName()));

    for (const auto& a : options.arguments)
        appendQuotedArgument (commandLine, wide (a));

    auto environment = buildEnvironment (options.environment);

    // The job holds the scanner and everything it starts: killing the job kills them all, and
    // closing its last handle (our destructor, or the end of this process however it comes)
    // does the same, so no scanner outlives its coordinator. Neither breakaway flag is set,
    // so a process started with CREATE_BREAKAWAY_FROM_JOB is refused rather than let out. A
    // crash in a plug-in ends the process at once instead of showing the system's error
    // dialog.
    Handle jobHandle (CreateJobObjectW (nullptr, nullptr));

    if (jobHandle.h == nullptr)
        return fail (GetLastError());

    // The bounds are the job's own, which nothing inside it can raise; the system says on the
    // completion port when one is met.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits {};
    jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;

    if (options.limits.memoryBytes > 0)
    {
        jobLimits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
        jobLimits.JobMemoryLimit = (SIZE_T) options.limits.memoryBytes;
    }

    if (options.limits.processes > 0)
    {
        jobLimits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
        jobLimits.BasicLimitInformation.ActiveProcessLimit = (DWORD) options.limits.processes;
    }

    if (! SetInformationJobObject (jobHandle.h, JobObjectExtendedLimitInformation, &jobLimits, sizeof (jobLimits)))
        return fail (GetLastError());

    Handle port (CreateIoCompletionPort (INVALID_HANDLE_VALUE, nullptr, 0, 1));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association { jobHandle.h, port.h };

    if (port.h == nullptr || ! SetInformationJobObject (jobHandle.h, JobObjectAssociateCompletionPortInformation, &association, sizeof (association)))
        port.reset();

    Handle outRead, outWrite, errRead, errWrite, nulInput, processH, threadH;
    DWORD processId = 0;

    {
        const std::lock_guard<std::mutex> inheritance (inheritanceLock());

        SECURITY_ATTRIBUTES inheritable { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
        std::vector<HANDLE> inherited;

        STARTUPINFOEXW startup {};
        startup.StartupInfo.cb = sizeof (startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;

        if (! options.closeStandardStreams)
        {
            HANDLE r = nullptr, w = nullptr;

            if (! CreatePipe (&r, &w, &inheritable, 0))
                return fail (GetLastError());

            outRead.reset (r);
            outWrite.reset (w);

            if (! CreatePipe (&r, &w, &inheritable, 0))
                return fail (GetLastError());

            errRead.reset (r);
            errWrite.reset (w);

            // Only the child's ends are inherited.
            SetHandleInformation (outRead.h, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation (errRead.h, HANDLE_FLAG_INHERIT, 0);

            nulInput.reset (CreateFileW (L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                            OPEN_EXISTING, 0, nullptr));

            if (nulInput.h == nullptr)
                return fail (GetLastError());

            startup.StartupInfo.hStdInput = nulInput.h;
            startup.StartupInfo.hStdOutput = outWrite.h;
            startup.StartupInfo.hStdError = errWrite.h;
            inherited = { nulInput.h, outWrite.h, errWrite.h };
        }

        // Besides the lock, the child is told exactly which handles it may inherit, so that
        // nothing else of the host's leaks into a process that runs third-party code.
        std::vector<char> attributeStorage;
        LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;

        if (! inherited.empty())
        {
            SIZE_T size = 0;
            InitializeProcThreadAttributeList (nullptr, 1, 0, &size);
            attributeStorage.resize (size);
            attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST> (attributeStorage.data());

            if (! InitializeProcThreadAttributeList (attributes, 1, 0, &size))
                return fail (GetLastError());

            if (! UpdateProcThreadAttribute (attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                             inherited.size() * sizeof (HANDLE), nullptr, nullptr))
            {
                DeleteProcThreadAttributeList (attributes);
                return fail (GetLastError());
            }

            startup.lpAttributeList = attributes;
        }

        PROCESS_INFORMATION info {};
        const auto started = CreateProcessW (wide (executable.getFullPathName()).c_str(), commandLine.data(), nullptr, nullptr,
                                             inherited.empty() ? FALSE : TRUE,
                                             CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW
                                                 | (attributes != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                             environment.data(), nullptr, &startup.StartupInfo, &info);

        const auto startError = started ? 0 : GetLastError();

        if (attributes != nullptr)
            DeleteProcThreadAttributeList (attributes);

        if (! started)
            return fail (startError);

        processH.reset (info.hProcess);
        threadH.reset (info.hThread);
        processId = info.dwProcessId;
    }

    // The child's ends are closed here, so the pipes break as soon as the child (and anything
    // it started) has closed them.
    outWrite.reset();
    errWrite.reset();
    nulInput.reset();

    if (! AssignProcessToJobObject (jobHandle.h, processH.h))
    {
        const auto error = GetLastError();
        TerminateProcess (processH.h, 1);
        return fail (error);
    }

    ResumeThread (threadH.h);

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = (int) processId;
        processHandle = processH.release();
        job = jobHandle.release();
        completionPort = port.release();
        limits = options.limits;
        containment = Containment::jobObject;
        running = true;
        exitCallback = std::move (onExit);
    }

    try
    {
        reader = std::thread ([this, out = outRead.h, err = errRead.h] { readOutput (out, err); });
        outRead.release();
        errRead.release();
    }
    catch (const std::system_error& e)
    {
        // Without its reader nobody would collect it: it goes at once, with what it started.
        const std::lock_guard<std::mutex> l (lock);
        TerminateJobObject ((HANDLE) job, 1);
        WaitForSingleObject ((HANDLE) processHandle, INFINITE);
        closeNativeHandles();
        pid = 0;
        running = false;
        containment = Containment::none;
        exitCallback = nullptr;
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": could not start a thread to read it: "
                                   + juce::String (e.what()));
    }

    return juce::Result::ok();
}

void ScannerProcess::readOutput (void* outPipe, void* errPipe)
{
    HANDLE pipes[2] = { outPipe, errPipe };
    OutputTail* tails[2] = { &output, &errors };
    char buffer[8192];

    // Anonymous pipes cannot be waited on, so the pipes are looked at between short waits for
    // the process. A grandchild may keep the pipes open after the child has ended, so the end
    // is taken from the process, not from the pipes.
    const auto drain = [&]
    {
        bool any = false;

        for (int i = 0; i < 2; ++i)
        {
            DWORD available = 0;

            if (pipes[i] == nullptr)
                continue;

            if (! PeekNamedPipe (pipes[i], nullptr, 0, nullptr, &available, nullptr))
            {
                CloseHandle (pipes[i]);
                pipes[i] = nullptr;
                continue;
            }

            if (available == 0)
                continue;

            DWORD n = 0;

            if (ReadFile (pipes[i], buffer, std::min<DWORD> (available, sizeof (buffer)), &n, nullptr) && n > 0)
            {
                const std::lock_guard<std::mutex> l (lock);
                tails[i]->append (buffer, n);
                changed.notify_all();
                any = true;
            }
        }

        return any;
    };

    // The peak is followed while the process runs: once it has ended, not every system still
    // tells it (Wine does not).
    juce::int64 peak = 0;

    const auto measure = [&]
    {
        PROCESS_MEMORY_COUNTERS memory {};

        if (K32GetProcessMemoryInfo ((HANDLE) processHandle, &memory, sizeof (memory)))
            peak = juce::jmax (peak, (juce::int64) memory.PeakWorkingSetSize);
    };

    // The end is looked for on every pass, so that whatever the process left running cannot
    // hide it by writing without pause.
    for (;;)
    {
        const auto got = drain();
        measure();
        watchBounds();

        if (WaitForSingleObject ((HANDLE) processHandle, got ? 0 : 20) == WAIT_OBJECT_0)
            break;
    }

    // Whatever the scanner started goes with it.
    TerminateJobObject ((HANDLE) job, 1);

    // Whatever the child wrote just before it ended is still in the pipes; no more than a
    // bounded number of reads, for the same reason.
    for (int i = 0; i < 128 && drain(); ++i) {}

    for (auto p : pipes)
        if (p != nullptr)
            CloseHandle (p);

    DWORD code = 0;
    GetExitCodeProcess ((HANDLE) processHandle, &code);

    measure();

    {
        const std::lock_guard<std::mutex> l (lock);
        running = false;
        peakMemory = peak;
    }

    finishReading ((int) code, 0);
}

void ScannerProcess::watchBounds()
{
    // What the system says of the job's limits: where it enforces them, what is refused at a
    // bound never shows in what the job holds.
    if (completionPort != nullptr)
    {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED value = nullptr;

        while (GetQueuedCompletionStatus ((HANDLE) completionPort, &message, &key, &value, 0))
        {
            if (message == JOB_OBJECT_MSG_JOB_MEMORY_LIMIT || message == JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT)
                boundReached ("went past its memory bound of " + ScannerLimits::describeBytes (limits.memoryBytes));
            else if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT)
                boundReached ("reached its bound of " + juce::String (limits.processes) + " processes");
        }
    }

    // And what the job holds, looked at about ten times a second, where the system does not
    // enforce them (Wine).
    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (now - lastBoundsCheck < 100 || (limits.memoryBytes <= 0 && limits.processes <= 0))
        return;

    lastBoundsCheck = now;

    JobProcessList list {};

    if (! QueryInformationJobObject ((HANDLE) job, JobObjectBasicProcessIdList, &list, sizeof (list), nullptr))
        return;

    juce::int64 committed = 0;

    for (DWORD i = 0; i < list.header.NumberOfProcessIdsInList; ++i)
    {
        Handle process (OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD) list.header.ProcessIdList[i]));
        PROCESS_MEMORY_COUNTERS_EX memory {};

        // The committed memory: PagefileUsage, which Windows also gives as PrivateUsage, and
        // Wine gives only so.
        if (process.h != nullptr && K32GetProcessMemoryInfo (process.h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*> (&memory), sizeof (memory)))
            committed += (juce::int64) memory.PagefileUsage;
    }

    if (limits.memoryBytes > 0 && committed > limits.memoryBytes)
        boundReached ("went past its memory bound of " + ScannerLimits::describeBytes (limits.memoryBytes));
    else if (limits.processes > 0 && (int) list.header.NumberOfAssignedProcesses >= limits.processes)
        boundReached ("reached its bound of " + juce::String (limits.processes) + " processes");
}

juce::Array<int> ScannerProcess::getProcessIds() const
{
    const std::lock_guard<std::mutex> l (lock);
    juce::Array<int> ids;

    JobProcessList list {};

    if (running && QueryInformationJobObject ((HANDLE) job, JobObjectBasicProcessIdList, &list, sizeof (list), nullptr))
        for (DWORD i = 0; i < list.header.NumberOfProcessIdsInList; ++i)
            ids.add ((int) list.header.ProcessIdList[i]);

    return ids;
}

void ScannerProcess::kill()
{
    const std::lock_guard<std::mutex> l (lock);

    if (running)
    {
        TerminateJobObject ((HANDLE) job, 1);
        TerminateProcess ((HANDLE) processHandle, 1);
    }
}

juce::String ScannerProcess::describeEnd() const
{
    const std::lock_guard<std::mutex> l (lock);
    return describeExitCode ((DWORD) exitCode);
}

void ScannerProcess::closeNativeHandles()
{
    if (processHandle != nullptr)
        CloseHandle ((HANDLE) processHandle);

    if (job != nullptr)
        CloseHandle ((HANDLE) job);

    if (completionPort != nullptr)
        CloseHandle ((HANDLE) completionPort);

    processHandle = job = completionPort = nullptr;
}

} // namespace telvor::detail
