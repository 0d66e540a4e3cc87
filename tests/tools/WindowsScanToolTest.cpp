#include "TestSupport.h"

#include "tools/InterruptWatcher.h"

#include <windows.h>

// telvor-scan on a Windows console: Ctrl-C and Ctrl-Break end a scan as an interrupt does on
// Linux, with the scanners killed, the cache kept and the interrupt's own exit status.

using namespace telvor;

namespace
{
    // A console event goes to every process on the console: this one ignores it, the tool
    // shares the console, and the scanners that the tool starts have none.
    void interruptTheToolWith (DWORD event)
    {
        AllocConsole();
        SetConsoleCtrlHandler ([] (DWORD) -> BOOL { return TRUE; }, TRUE);

        TemporaryDirectory work;
        const InterruptedScan scan (work.get());
        const auto outputFile = work.get().getChildFile ("output.txt");

        SECURITY_ATTRIBUTES inheritable { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
        const auto output = CreateFileW (outputFile.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ,
                                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE (output, INVALID_HANDLE_VALUE);

        auto commandLine = "\"" + scanToolExecutable().getFullPathName() + "\"";

        for (const auto& argument : scan.arguments())
            commandLine << " \"" << argument << "\"";

        std::wstring wideCommandLine = commandLine.toWideCharPointer();
        STARTUPINFOW startup {};
        startup.cb = sizeof (startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle (STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;
        PROCESS_INFORMATION info {};

        // Ctrl-Break goes to the tool's own process group, as a console sends it to the program
        // in the foreground; Ctrl-C, which a new group ignores, to everything on the console.
        const DWORD flags = event == CTRL_BREAK_EVENT ? CREATE_NEW_PROCESS_GROUP : 0;
        ASSERT_TRUE (CreateProcessW (nullptr, wideCommandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info));
        CloseHandle (output);

        EXPECT_TRUE (scan.waitUntilStuck());

        const auto sent = GenerateConsoleCtrlEvent (event, event == CTRL_BREAK_EVENT ? info.dwProcessId : 0);
        const auto sendError = GetLastError();
        const auto ended = sent && WaitForSingleObject (info.hProcess, 15000) == WAIT_OBJECT_0;

        if (! ended)
            TerminateProcess (info.hProcess, 1);

        WaitForSingleObject (info.hProcess, 5000);
        DWORD code = 0;
        GetExitCodeProcess (info.hProcess, &code);
        CloseHandle (info.hThread);
        CloseHandle (info.hProcess);

        if (! sent)
            return consoleEventRefused (sendError);

        ASSERT_TRUE (ended);
        scan.expectInterrupted ((int) code, outputFile.loadFileAsString());
        EXPECT_TRUE (scannerChildrenOf ((int) info.dwProcessId).isEmpty());
    }
}

TEST (WindowsScanTool, CtrlCEndsTheScanKeepsTheCacheAndLeavesNoScanner)
{
    interruptTheToolWith (CTRL_C_EVENT);
}

TEST (WindowsScanTool, CtrlBreakEndsTheScanKeepsTheCacheAndLeavesNoScanner)
{
    // Wine generates no Ctrl-Break (GenerateConsoleCtrlEvent fails with an invalid handle,
    // whichever process group it is sent to); the tool takes both events alike.
    if (runningUnderWine())
        GTEST_SKIP() << "not run: Wine does not generate Ctrl-Break";

    interruptTheToolWith (CTRL_BREAK_EVENT);
}

TEST (WindowsScanTool, EachConsoleEventIsTakenAsAnInterrupt)
{
    // Wine generates no Ctrl-Break, so the tool's console handler is called as the system
    // would call it, for each event: each is taken, and ends the work through the watcher.
    struct Row { const char* what; DWORD event; };
    const Row rows[] = { { "Ctrl-C", CTRL_C_EVENT }, { "Ctrl-Break", CTRL_BREAK_EVENT } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        std::atomic<bool> stopped { false };
        InterruptWatcher watcher ([&] { stopped = true; });
        ASSERT_TRUE (watcher.getStartResult().wasOk());

        EXPECT_FALSE (watcher.wasInterrupted());
        EXPECT_EQ (InterruptWatcher::handleConsoleEvent (row.event), TRUE);
        EXPECT_TRUE (watcher.wasInterrupted());

        for (int i = 0; i < 100 && ! stopped; ++i)
            Sleep (10);

        EXPECT_TRUE (stopped);
    }
}
