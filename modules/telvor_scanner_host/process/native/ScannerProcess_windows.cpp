#include "../ScannerProcess.h"
#include "../../boundary/NativePath.h"
#include "WindowsChildText.h"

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

}

namespace
{
    // The job holds the scanner and everything it starts: killing the job kills them all, and
    // closing its last handle (our destructor, or the end of this process however it comes)
    // does the same, so no scanner outlives its coordinator. Neither breakaway flag is set, so
    // a process started with CREATE_BREAKAWAY_FROM_JOB is refused rather than let out. A crash
    // in a plug-in ends the process at once instead of showing the system's error dialog. The
    // bounds are the job's own, which nothing inside it can raise; the system says on the
    // completion port when one is met.
    DWORD makeJob (const ScannerLimits& limits, Handle& jobHandle, Handle& port)
    {
        jobHandle.reset (CreateJobObjectW (nullptr, nullptr));

        if (jobHandle.h == nullptr)
            return GetLastError();

        JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits {};
        jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;

        if (limits.memoryBytes > 0)
        {
            jobLimits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
            jobLimits.JobMemoryLimit = (SIZE_T) limits.memoryBytes;
        }

        if (limits.processes > 0)
        {
            jobLimits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
            jobLimits.BasicLimitInformation.ActiveProcessLimit = (DWORD) limits.processes;
        }

        if (! SetInformationJobObject (jobHandle.h, JobObjectExtendedLimitInformation, &jobLimits, sizeof (jobLimits)))
            return GetLastError();

        port.reset (CreateIoCompletionPort (INVALID_HANDLE_VALUE, nullptr, 0, 1));
        JOBOBJECT_ASSOCIATE_COMPLETION_PORT association { jobHandle.h, port.h };

        if (port.h == nullptr || ! SetInformationJobObject (jobHandle.h, JobObjectAssociateCompletionPortInformation, &association, sizeof (association)))
            port.reset();

        return 0;
    }

    // A child process, started suspended, and the ends of its output pipes that are ours.
    struct Child
    {
        Handle outRead, errRead, process, thread;
        DWORD processId = 0;
    };

    // The pipes for the child's output and error, and NUL for its input, all inheritable but
    // for our ends.
    struct ChildStreams
    {
        Handle outWrite, errWrite, nulInput;

        DWORD make (Child& child)
        {
            SECURITY_ATTRIBUTES inheritable { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
            HANDLE r = nullptr, w = nullptr;

            if (! CreatePipe (&r, &w, &inheritable, 0))
                return GetLastError();

            child.outRead.reset (r);
            outWrite.reset (w);

            if (! CreatePipe (&r, &w, &inheritable, 0))
                return GetLastError();

            child.errRead.reset (r);
            errWrite.reset (w);

            // Only the child's ends are inherited.
            SetHandleInformation (child.outRead.h, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation (child.errRead.h, HANDLE_FLAG_INHERIT, 0);

            nulInput.reset (CreateFileW (L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
            return nulInput.h == nullptr ? GetLastError() : 0;
        }
    };

    // Starts the child suspended, with its standard streams our pipes (or none), inheriting
    // nothing else of the host's: besides the lock, it is told exactly which handles it may
    // inherit, so that nothing else leaks into a process that runs third-party code.
    DWORD createSuspended (const std::wstring& program, std::wstring& commandLine, std::wstring& environment,
                           bool closeStandardStreams, Child& child)
    {
        const std::lock_guard<std::mutex> inheritance (inheritanceLock());
        ChildStreams streams;
        std::vector<HANDLE> inherited;
        STARTUPINFOEXW startup {};
        startup.StartupInfo.cb = sizeof (startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;

        if (! closeStandardStreams)
        {
            if (const auto error = streams.make (child); error != 0)
                return error;

            startup.StartupInfo.hStdInput = streams.nulInput.h;
            startup.StartupInfo.hStdOutput = streams.outWrite.h;
            startup.StartupInfo.hStdError = streams.errWrite.h;
            inherited = { streams.nulInput.h, streams.outWrite.h, streams.errWrite.h };
        }

        std::vector<char> attributeStorage;
        LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;

        if (! inherited.empty())
        {
            SIZE_T size = 0;
            InitializeProcThreadAttributeList (nullptr, 1, 0, &size);
            attributeStorage.resize (size);
            attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST> (attributeStorage.data());

            if (! InitializeProcThreadAttributeList (attributes, 1, 0, &size))
                return GetLastError();

            if (! UpdateProcThreadAttribute (attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                             inherited.size() * sizeof (HANDLE), nullptr, nullptr))
            {
                const auto error = GetLastError();
                DeleteProcThreadAttributeList (attributes);
                return error;
            }

            startup.lpAttributeList = attributes;
        }

        PROCESS_INFORMATION info {};
        const auto started = CreateProcessW (program.c_str(), commandLine.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                                             CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW
                                                 | (attributes != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                             environment.data(), nullptr, &startup.StartupInfo, &info);
        const auto startError = started ? 0 : GetLastError();

        if (attributes != nullptr)
            DeleteProcThreadAttributeList (attributes);

        if (! started)
            return startError;

        child.process.reset (info.hProcess);
        child.thread.reset (info.hThread);
        child.processId = info.dwProcessId;

        // The child's ends are closed here (with the streams), so the pipes break as soon as
        // the child, and anything it started, has closed them.
        return 0;
    }
}

juce::Result ScannerProcess::start (const juce::File& executable, const Options& options, std::function<void()> onExit)
{
    jassert (pid == 0);

    const auto fail = [&executable] (DWORD error)
    {
        return juce::Result::fail ("could not start " + executable.getFullPathName() + ": " + WindowsChildText::systemErrorText (error));
    };

    std::wstring commandLine;
    WindowsChildText::appendQuotedArgument (commandLine, NativePath::fromText (executable.getFullPathName()));

    for (const auto& a : options.arguments)
        WindowsChildText::appendQuotedArgument (commandLine, NativePath::fromText (a));

    auto environment = WindowsChildText::environmentBlock (options.environment);
    Handle jobHandle, port;

    if (const auto error = makeJob (options.limits, jobHandle, port); error != 0)
        return fail (error);

    Child child;

    if (const auto error = createSuspended (NativePath::fromText (executable.getFullPathName()), commandLine, environment, options.closeStandardStreams, child); error != 0)
        return fail (error);

    if (! AssignProcessToJobObject (jobHandle.h, child.process.h))
    {
        const auto error = GetLastError();
        TerminateProcess (child.process.h, 1);
        return fail (error);
    }

    ResumeThread (child.thread.h);

    {
        const std::lock_guard<std::mutex> l (lock);
        pid = (int) child.processId;
        processHandle = child.process.release();
        job = jobHandle.release();
        completionPort = port.release();
        limits = options.limits;
        containment = Containment::jobObject;
        running = true;
        exitCallback = std::move (onExit);
    }

    try
    {
        reader = std::thread ([this, out = child.outRead.h, err = child.errRead.h] { readOutput (out, err); });
        child.outRead.release();
        child.errRead.release();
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

bool ScannerProcess::drainPipes (void** pipes)
{
    OutputTail* tails[2] = { &output, &errors };
    char buffer[8192];
    bool any = false;

    for (int i = 0; i < 2; ++i)
    {
        DWORD available = 0;

        if (pipes[i] == nullptr)
            continue;

        if (! PeekNamedPipe ((HANDLE) pipes[i], nullptr, 0, nullptr, &available, nullptr))
        {
            CloseHandle ((HANDLE) pipes[i]);
            pipes[i] = nullptr;
            continue;
        }

        if (available == 0)
            continue;

        DWORD n = 0;

        if (ReadFile ((HANDLE) pipes[i], buffer, std::min<DWORD> (available, sizeof (buffer)), &n, nullptr) && n > 0)
        {
            const std::lock_guard<std::mutex> l (lock);
            tails[i]->append (buffer, n);
            changed.notify_all();
            any = true;
        }
    }

    return any;
}

void ScannerProcess::readOutput (void* outPipe, void* errPipe)
{
    // Anonymous pipes cannot be waited on, so the pipes are looked at between short waits for
    // the process. A grandchild may keep the pipes open after the child has ended, so the end
    // is taken from the process, not from the pipes.
    void* pipes[2] = { outPipe, errPipe };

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
        const auto got = drainPipes (pipes);
        measure();
        watchBounds();

        if (WaitForSingleObject ((HANDLE) processHandle, got ? 0 : 20) == WAIT_OBJECT_0)
            break;
    }

    // Whatever the scanner started goes with it.
    TerminateJobObject ((HANDLE) job, 1);

    // Whatever the child wrote just before it ended is still in the pipes; no more than a
    // bounded number of reads, for the same reason.
    for (int i = 0; i < 128 && drainPipes (pipes); ++i) {}

    for (auto p : pipes)
        if (p != nullptr)
            CloseHandle ((HANDLE) p);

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
    return WindowsChildText::describeExitCode ((DWORD) exitCode);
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
