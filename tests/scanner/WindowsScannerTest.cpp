#include "TestSupport.h"

#include <telvor_scanner_host/process/ChildProcessLink.h>
#include <telvor_scanner_host/process/ScannerCoordinator.h>

#include <windows.h>
#include <sddl.h>

// What the scanner does that only Windows has: the temporary folder that GetTempPathW reports,
// the console's line ends, the log's sharing mode, the run-time's split of the wide command
// line, console interrupts, and crashes that end a process with an exception code.

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // A coordinator's end of the link that nobody listens to.
    struct IgnoringListener  : ChildProcessLink::Listener
    {
        void linkMessageReceived (const juce::MemoryBlock&) override {}
        void linkRefused (const juce::String&) override {}
        void linkLost() override {}
        void linkEnded() override {}
    };

    juce::String randomPipeName()
    {
        return "telvor-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
    }

    juce::String startingLine (const juce::StringArray& lines)
    {
        return lines.isEmpty() ? juce::String() : lines[0];
    }

    // Points this process's TMP, which the children it starts inherit, at a folder for as
    // long as it lives.
    struct ScopedTmp
    {
        explicit ScopedTmp (const juce::File& folder)
        {
            wchar_t old[MAX_PATH + 1] {};
            hadOld = GetEnvironmentVariableW (L"TMP", old, MAX_PATH) > 0;
            previous = old;
            SetEnvironmentVariableW (L"TMP", folder.getFullPathName().toWideCharPointer());
        }

        ~ScopedTmp()
        {
            SetEnvironmentVariableW (L"TMP", hadOld ? previous.c_str() : nullptr);
        }

        bool hadOld = false;
        std::wstring previous;
    };

    // Runs the scanner without arguments, and returns everything it wrote to standard
    // output, byte for byte.
    juce::MemoryBlock rawOutputOfUnlinkedStart (const juce::File& logDirectory)
    {
        juce::ChildProcess child;
        const juce::StringArray command { scannerExecutable().getFullPathName() };
        const ScopedTmp tmp (logDirectory);

        juce::MemoryBlock output;

        if (child.start (command, juce::ChildProcess::wantStdOut))
        {
            char buffer[4096];

            for (;;)
            {
                const auto n = child.readProcessOutput (buffer, sizeof (buffer));

                if (n <= 0)
                    break;

                output.append (buffer, (size_t) n);
            }

            child.waitForProcessToFinish (10000);
        }

        return output;
    }
}

using WindowsScannerTest = ScannerTest;

TEST_F (WindowsScannerTest, LogGoesToTheFolderThatGetTempPathReports)
{
    // GetTempPathW takes TMP, and TEMP only when TMP is not set.
    struct Case { const char* what; bool setTmp; };

    for (const auto& c : { Case { "TMP and TEMP set", true }, Case { "only TEMP set", false } })
    {
        SCOPED_TRACE (c.what);
        TemporaryDirectory tmp, temp;

        auto opts = options();
        opts.logDirectory = juce::File();
        opts.environment["TMP"] = c.setTmp ? tmp.get().getFullPathName() : juce::String();
        opts.environment["TEMP"] = temp.get().getFullPathName();

        auto scanner = launchLinked (opts);
        EXPECT_EQ (tmp.logFiles().size(), c.setTmp ? 1 : 0);
        EXPECT_EQ (temp.logFiles().size(), c.setTmp ? 0 : 1);

        quitAndWait (*scanner);
        EXPECT_TRUE (tmp.logFiles().isEmpty());
        EXPECT_TRUE (temp.logFiles().isEmpty());
    }
}

TEST_F (WindowsScannerTest, LogFileLinesEndInALineFeedAndTheConsoleInCarriageReturnLineFeed)
{
    // The file: a bare line feed after each line, kept by a scanner that is killed.
    auto scanner = launchLinked();
    const auto path = fixture ("FixtureThree").getFullPathName();
    scanner->sendScanRequest ("VST3", path);
    readUntilDone (*scanner);
    ASSERT_TRUE (waitForLine (scanner->getProcess(), "[Scanner] DONE sent, waiting for QUIT"));
    scanner->getProcess().kill();
    ASSERT_TRUE (scanner->getProcess().waitForExit (5000));

    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);
    juce::MemoryBlock file;
    files[0].loadFileAsData (file);
    const auto fileText = file.toString();
    EXPECT_FALSE (fileText.containsChar ('\r'));
    EXPECT_TRUE (fileText.contains ("[Scanner] Found 3 plugins in " + path + "\n"));
    EXPECT_TRUE (fileText.endsWith ("[Scanner] DONE sent, waiting for QUIT\n"));
    files[0].deleteFile();

    // Standard output: the console's carriage return and line feed after each line.
    const auto output = rawOutputOfUnlinkedStart (logDirectory.get()).toString();
    EXPECT_TRUE (output.startsWith ("[Scanner] Starting with args: \r\n")) << output;
    EXPECT_TRUE (output.endsWith ("[Scanner] Failed to initialize from command line\r\n[Scanner] Shutting down\r\n")) << output;
    EXPECT_EQ (output.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "a line ended otherwise";
}

TEST_F (WindowsScannerTest, OtherProcessesMayReadTheOpenLogButNotWriteIt)
{
    auto scanner = launchLinked();
    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);
    const auto name = files[0].getFullPathName();

    const auto reader = CreateFileW (name.toWideCharPointer(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE (reader, INVALID_HANDLE_VALUE);

    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle (reader);

    const auto writer = CreateFileW (name.toWideCharPointer(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    const auto error = GetLastError();
    EXPECT_EQ (writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ (error, (DWORD) ERROR_SHARING_VIOLATION);

    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle (writer);

    quitAndWait (*scanner);
    EXPECT_TRUE (logDirectory.logFiles().isEmpty());
}

TEST_F (WindowsScannerTest, ParametersAreTheRunTimesArgumentsJoinedAsTheFrameworkJoinsThem)
{
    // Each argument arrives as the C run-time split it from the wide command line; one that
    // holds a blank and does not start with a quote is put in quotes; one blank between them;
    // white space at both ends removed.
    const auto u = [] (const char* utf8) { return juce::String::fromUTF8 (utf8); };

    struct Case { juce::StringArray arguments; juce::String parameters; };

    const Case cases[] =
    {
        { { "a", "b" },                               "a b" },
        { { "with blank" },                           "\"with blank\"" },
        { { "x", "y z", "w" },                        "x \"y z\" w" },
        { { "  leading" },                            "\"  leading\"" },
        { { "\"already quoted\"" },                   "\"already quoted\"" },
        { { "'single quoted'" },                      "'single quoted'" },
        { { "tab\there" },                            "tab\there" },
        { { "", "after an empty one" },               "\"after an empty one\"" },
        { { "back\\slash\\", "end\\\\" },             "back\\slash\\ end\\\\" },
        { { u ("Pl\xc3\xbcg-ins \xe2\x99\xab \xce\xa9") }, u ("\"Pl\xc3\xbcg-ins \xe2\x99\xab \xce\xa9\"") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments.joinIntoString ("|").toStdString());
        ScannerCoordinator scanner;
        ASSERT_TRUE (Seam::launchUnlinked (scanner, options(), c.arguments));
        ASSERT_TRUE (scanner.getProcess().waitForExit (10000));
        EXPECT_EQ (scanner.getProcess().getExitCode(), 1);
        EXPECT_EQ (startingLine (scanner.getProcess().getOutputLines()), "[Scanner] Starting with args: " + c.parameters);
    }

    // A link argument followed by a non-ASCII argument still links, and the line shows both.
    Seam::Faults faults;
    faults.argumentsAfter = { u ("Pl\xc3\xbcg ins") };
    auto scanner = launchLinked (options(), faults);
    EXPECT_EQ (startingLine (scanner->getProcess().getOutputLines()),
               "[Scanner] Starting with args: " + ScannerCoordinator::linkArgument (scanner->getPipeName()) + u (" \"Pl\xc3\xbcg ins\""));
    quitAndWait (*scanner);
}

TEST_F (WindowsScannerTest, ConsoleInterruptEndsTheScannerWithoutShutdown)
{
    // Ctrl-C ends the scanner at once, as the system's default action would: with
    // STATUS_CONTROL_C_EXIT, and leaving its log. It is sent as soon as the scanner has logged
    // that it is ready, while it writes that line to the console: the default action waited
    // there for ever on the lock of the stream that was being written (one run in ten under
    // Wine, when another program wrote to its console at the same time). Ctrl-C goes to every
    // process on our console, the scanner among them; this one handles it itself.
    AllocConsole();
    SetConsoleCtrlHandler ([] (DWORD) -> BOOL { return TRUE; }, TRUE);

    IgnoringListener listener;
    ChildProcessLink link (listener, 0);
    const auto pipeName = randomPipeName();
    ASSERT_TRUE (link.createPipe (pipeName).wasOk());

    std::wstring wideCommandLine = (juce::String ("\"") + scannerExecutable().getFullPathName() + "\" "
                                     + ScannerCoordinator::linkArgument (pipeName)).toWideCharPointer();

    const ScopedTmp tmp (logDirectory.get());
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION info {};
    ASSERT_TRUE (CreateProcessW (nullptr, wideCommandLine.data(), nullptr, nullptr, FALSE,
                                 0, nullptr, nullptr, &startup, &info));
    ASSERT_TRUE (link.start());

    const auto ready = [&]
    {
        for (int i = 0; i < 200; ++i)
        {
            const auto files = logDirectory.logFiles();

            if (files.size() == 1 && files[0].loadFileAsString().contains ("[Scanner] Initialized successfully, waiting for commands"))
                return true;

            juce::Thread::sleep (50);
        }

        return false;
    }();

    EXPECT_TRUE (ready);
    const auto sent = GenerateConsoleCtrlEvent (CTRL_C_EVENT, 0);
    const auto sendError = GetLastError();
    const auto ended = sent && WaitForSingleObject (info.hProcess, 20000) == WAIT_OBJECT_0;

    if (! ended)
        TerminateProcess (info.hProcess, 1);

    DWORD code = 0;
    GetExitCodeProcess (info.hProcess, &code);
    CloseHandle (info.hThread);
    CloseHandle (info.hProcess);
    link.close();

    // Wine cannot deliver console events to a program that runs without a terminal, so this
    // runs twice: once with the other tests, where it is skipped under Wine, and once in a
    // pseudo-terminal, where it must not be.
    if (! sent)
        return consoleEventRefused (sendError);

    ASSERT_TRUE (ended);

    // At once, with STATUS_CONTROL_C_EXIT as Windows' own default action would, and without
    // shutdown.
    EXPECT_EQ (code, (DWORD) STATUS_CONTROL_C_EXIT);

    const auto files = logDirectory.logFiles();
    ASSERT_EQ (files.size(), 1);
    EXPECT_FALSE (files[0].loadFileAsString().contains ("[Scanner] Shutting down"));
}

TEST (WindowsLinkPipe, OnlyTheCurrentUserMayOpenItAndNobodyElseCanMakeIt)
{
    IgnoringListener listener;
    ChildProcessLink link (listener, 1000);
    const auto name = randomPipeName();
    ASSERT_TRUE (link.createPipe (name).wasOk());
    const auto path = "\\\\.\\pipe\\" + name;

    // A second instance of the name cannot be made, by us or anyone.
    const auto second = CreateNamedPipeW (path.toWideCharPointer(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                          4096, 4096, 0, nullptr);
    EXPECT_EQ (second, INVALID_HANDLE_VALUE);

    if (second != INVALID_HANDLE_VALUE)
        CloseHandle (second);

    // The pipe's access list, read through a client handle: network logons denied, then the
    // current user alone allowed, and nothing inherited from elsewhere.
    const auto client = CreateFileW (path.toWideCharPointer(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE (client, INVALID_HANDLE_VALUE) << GetLastError();

    DWORD size = 0;
    GetKernelObjectSecurity (client, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    juce::HeapBlock<char> descriptor (size);
    ASSERT_TRUE (GetKernelObjectSecurity (client, DACL_SECURITY_INFORMATION, descriptor.get(), size, &size));
    CloseHandle (client);

    LPWSTR text = nullptr;
    ASSERT_TRUE (ConvertSecurityDescriptorToStringSecurityDescriptorW (descriptor.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const juce::String dacl (text);
    LocalFree (text);

    HANDLE token = nullptr;
    ASSERT_TRUE (OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token));
    GetTokenInformation (token, TokenUser, nullptr, 0, &size);
    juce::HeapBlock<char> user (size);
    ASSERT_TRUE (GetTokenInformation (token, TokenUser, user.get(), size, &size));
    CloseHandle (token);
    LPWSTR sid = nullptr;
    ASSERT_TRUE (ConvertSidToStringSidW (reinterpret_cast<TOKEN_USER*> (user.get())->User.Sid, &sid));
    const juce::String userSid (sid);
    LocalFree (sid);

    // Windows keeps "all access" as the pipe's own full rights (FA); Wine keeps it as given (GA).
    EXPECT_EQ (dacl.replace (";GA;", ";FA;"), "D:P(D;;FA;;;NU)(A;;FA;;;" + userSid + ")");
}
