#include "TestSupport.h"

#include <windows.h>

// telvor-scan on a Windows console: Ctrl-C and Ctrl-Break end a scan as an interrupt does on
// Linux, with the scanners killed, the cache kept and the interrupt's own exit status.

TEST (WindowsScanTool, CtrlCAndCtrlBreakEndTheScanKeepTheCacheAndLeaveNoScanner)
{
    // A console event goes to every process on the console: this one ignores it, the tool
    // shares the console, and the scanners that the tool starts have none.
    AllocConsole();
    SetConsoleCtrlHandler ([] (DWORD) -> BOOL { return TRUE; }, TRUE);

    for (const DWORD event : { (DWORD) CTRL_C_EVENT, (DWORD) CTRL_BREAK_EVENT })
    {
        SCOPED_TRACE (event == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break");

        // Wine generates no Ctrl-Break (GenerateConsoleCtrlEvent fails with an invalid handle,
        // whichever process group it is sent to); the tool takes both events alike.
        if (event == CTRL_BREAK_EVENT && runningUnderWine())
        {
            std::cout << "Ctrl-Break not sent: Wine does not generate it" << std::endl;
            continue;
        }

        TemporaryDirectory work;
        const auto plugins = work.get().getChildFile ("plugins");
        ASSERT_TRUE (plugins.createDirectory());
        copyBundle (fixtureBundle ("FixtureThree"), plugins, "a-Three");
        copyBundle (fixtureBundle ("FixtureEmpty"), plugins, "b-Empty");
        copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "c-Blocks");
        const auto cacheFile = work.get().getChildFile ("cache.json");
        const auto outputFile = work.get().getChildFile ("output.txt");

        SECURITY_ATTRIBUTES inheritable { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
        const auto output = CreateFileW (outputFile.getFullPathName().toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ,
                                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE (output, INVALID_HANDLE_VALUE);

        std::wstring commandLine = ("\"" + scanToolExecutable().getFullPathName() + "\" -j 1 -t 0 --cache \""
                                     + cacheFile.getFullPathName() + "\" \"" + plugins.getFullPathName() + "\"").toWideCharPointer();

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
        ASSERT_TRUE (CreateProcessW (nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, &info));
        CloseHandle (output);

        // The third module never answers: once two results are in the cache's journal, the
        // tool is stuck on it.
        for (int i = 0; i < 400 && journalEntries (cacheFile) < 2; ++i)
            juce::Thread::sleep (50);

        EXPECT_EQ (journalEntries (cacheFile), 2);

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
        {
            if (consoleEventsRequired())
                FAIL() << "GenerateConsoleCtrlEvent failed, error " << sendError;

            GTEST_SKIP() << "this system refused to send a console event (GenerateConsoleCtrlEvent, error " << sendError << ")";
        }

        ASSERT_TRUE (ended);
        EXPECT_EQ (code, 130u);
        EXPECT_TRUE (outputFile.loadFileAsString().contains ("Interrupted: 1 modules were not scanned.")) << outputFile.loadFileAsString();

        ScanCache cache (cacheFile, "any");
        EXPECT_TRUE (cache.load().wasOk());
        EXPECT_EQ (cache.size(), 2u);
        EXPECT_TRUE (scannerChildrenOf ((int) info.dwProcessId).isEmpty());
    }
}
