/*
 * Each routine puts the process or machine into one bad state with plain system calls. Those that
 * must not return end in hang() or abort(), while startSleeper(), startDaemon() and leaveLog()
 * return, so the caller can go on to answer, hang or crash. On Windows the sleeper is this same
 * executable started again with --sleep; elsewhere it is a fork.
 */
#include "ProcessMisbehaviour.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#if defined (_WIN32)
 #include <windows.h>
#else
 #include <csignal>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

void ProcessMisbehaviour::crash()
{
    // std::endl flushes here because death by a signal would lose buffered output.
    std::cout << "crashing on purpose" << std::endl;
   #if defined (_WIN32)
    *static_cast<volatile int*> (nullptr) = 1;
   #else
    raise (SIGSEGV);
   #endif
    // Reached only if the signal did not end the process; it keeps the promise not to return.
    std::abort();
}

void ProcessMisbehaviour::hang()
{
    for (;;)
        std::this_thread::sleep_for (std::chrono::hours (1));
}

bool ProcessMisbehaviour::startSleeper()
{
   #if defined (_WIN32)
    wchar_t self[MAX_PATH] {};
    GetModuleFileNameW (nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring (self) + L"\" --sleep";
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION info {};

    if (! CreateProcessW (self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        return false;

    CloseHandle (info.hThread);
    CloseHandle (info.hProcess);
    return true;
   #else
    const auto child = fork();

    // The child never leaves hang(), so only the parent returns; a failed fork gives -1, hence
    // false.
    if (child == 0)
        hang();

    return child > 0;
   #endif
}

void ProcessMisbehaviour::startDaemon()
{
   #if defined (_WIN32)
    startSleeper();
   #else
    if (fork() == 0)
    {
        setsid();

        if (fork() == 0)
            hang();

        // The middle process ends at once, orphaning the sleeper; _exit skips the exit handlers
        // and stream buffers copied from the parent.
        _exit (0);
    }
   #endif
}

void ProcessMisbehaviour::grabMemory()
{
    constexpr size_t chunk = 64 * 1024 * 1024;

    for (size_t taken = 0; taken < ((size_t) 2 << 30); taken += chunk)
    {
        auto* block = static_cast<char*> (std::malloc (chunk));

        if (block == nullptr)
            break;

        // Untouched pages may take no physical memory, so one byte is written every 4096: 16384
        // writes a chunk, 32 chunks in all.
        for (size_t page = 0; page < chunk; page += 4096)
            block[page] = 1;
    }

    hang();
}

void ProcessMisbehaviour::openFilesUntilRefused()
{
   #if ! defined (_WIN32)
    while (::open ("/dev/null", O_RDONLY) >= 0) {}
   #endif
    hang();
}

void ProcessMisbehaviour::leaveLog (const juce::String& mode, const juce::String& module)
{
   #if ! defined (_WIN32)
    using telvor::ScannerMessages;
    const auto log = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (ScannerMessages::logFilePrefix + juce::String ("1") + ScannerMessages::logFileExtension);
    const auto path = log.getFullPathName().toStdString();
    // For /a/b/m.vst3 this is /a/secret.txt.
    const auto secret = juce::File (module).getParentDirectory().getParentDirectory().getChildFile ("secret.txt");

    if (mode == "log-fifo")
        mkfifo (path.c_str(), 0600);
    else if (mode == "log-zero")
        [[maybe_unused]] const auto linked = symlink ("/dev/zero", path.c_str());
    else if (mode == "log-secret")
        [[maybe_unused]] const auto linked = symlink (secret.getFullPathName().toRawUTF8(), path.c_str());
    else if (mode == "log-huge")
    {
        log.replaceWithText ("the first line\n");
        // Growing the file by truncate adds zeros after the first line without writing 1 GB.
        [[maybe_unused]] const auto grown = truncate (path.c_str(), (off_t) 1 << 30);
    }
   #else
    juce::ignoreUnused (mode, module);
   #endif
}
