// A stand-in scanner that speaks the link as the real one does and misbehaves on purpose, as
// plug-in code inside a scanner could: it joins the pipe named by --telvor-plugin-scanner:,
// keeps the link alive, and answers each scan request as the module's file name asks (the
// name up to its first dot):
//
//   honest              one plug-in description naming the file, then DONE
//   flood-plugs         descriptions without end, as fast as it can
//   slow-plugs          a description every 5 ms, without end
//   huge-frame          a header that claims a message of 2 GB, then bytes without end
//   bad-magic           a header with a wrong magic number
//   print-flood         lines on standard output and error without end, and no answer
//   extra-answer        an honest answer, then another one for the same file
//   wrong-file          a description of a plug-in in another file, then DONE
//   wrong-format        a description of a plug-in of another format, then DONE
//   bare-done           DONE alone
//   unknown-type        a message of a type no scanner sends
//   control-names       a description whose texts hold control characters, then DONE
//   hang                no answer
//   hang-unless-fresh   an honest answer when it is this scanner's first request, else none
//   error-unless-fresh, empty-unless-fresh   an honest answer when it is this scanner's first
//                       request, else an error, or no plug-ins
//   refuse              an error, always
//   control-error       an error whose text holds control characters and runs to 20,000
//                       characters, then DONE
//   respelled           a description that names the file by another spelling of its path
//                       (its folder, "/./" and its name), then DONE
//   crash               ends as a crash does
//   crash-once          ends as a crash does the first time (it leaves FILE.crashed beside the
//                       module), and answers honestly after that
//   daemon-then-hang    starts a process that leaves its session, two forks deep, then no answer
//   daemon-then-answer  the same, then an honest answer
//   log-fifo, log-zero, log-huge   a log file that is a FIFO, a link to /dev/zero, or of 1 GB
//                       (POSIX), then ends as a crash does
//   log-secret          a log file that is a link to secret.txt in the folder above the
//                       module's (POSIX), then ends as a crash does
//   newline-flood       bare line feeds on standard output without end, and an honest answer
//                       after a second and a half of them
//   long-names          descriptions with names of 60 KB, without end
//   grab-memory         takes memory, 64 MB at a time and every page touched, up to 2 GB,
//                       then no answer
//   spawn-threads       starts threads that wait, up to 2000, then no answer
//   spawn-processes     starts processes that wait, up to 2000, then no answer
//   open-files          opens files until it can open no more, then no answer (POSIX)
//   big-file            writes a file of 4 MB in its temporary folder, then answers honestly
//   fill-pipe-then-answer  fills the pipe that its requests come on, then answers honestly
//                       (POSIX)
//   stop-reaper         stops its parent (SIGSTOP), then no answer (POSIX)
//   deaf-to-quit        an honest answer; from then on it does not hear QUIT, and ends only
//                       when its link does, or it is killed
//
// Started with --sleep, --grab-memory, --spawn-processes or --open-files instead of a link, it
// waits, or misbehaves as the mode of that name above, and never ends on its own.
//
// Anything else is answered honestly. The version of every description it sends names the
// scanner process that sent it: "6.6.6 " and a number drawn when the process started.

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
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

using namespace telvor;

namespace
{
    constexpr juce::uint32 magic = ScannerMessages::linkMagicHeader;

    const juce::String processToken = juce::String::toHexString (juce::Random().nextInt64());

    // The link's pipe, as named on the command line.
    std::string pipeName;

    // The scanner's end of the link: reads and writes frames, and raw bytes for the attacks.
    class Link
    {
    public:
        bool open (const std::string& name)
        {
           #if defined (_WIN32)
            const auto path = L"\\\\.\\pipe\\" + std::wstring (juce::File::createLegalFileName (juce::String::fromUTF8 (name.c_str())).toWideCharPointer());
            pipe = CreateFileW (path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            return pipe != INVALID_HANDLE_VALUE;
           #else
            // As the framework's worker: it reads NAME_out and writes NAME_in.
            readFd = ::open ((name + "_out").c_str(), O_RDWR);
            writeFd = ::open ((name + "_in").c_str(), O_WRONLY);
            return readFd >= 0 && writeFd >= 0;
           #endif
        }

        bool readExactly (void* data, size_t size)
        {
            auto* bytes = static_cast<char*> (data);

            while (size > 0)
            {
               #if defined (_WIN32)
                OVERLAPPED overlapped {};
                overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
                DWORD got = 0;
                const auto ok = ReadFile (pipe, bytes, (DWORD) size, &got, &overlapped) || GetLastError() == ERROR_IO_PENDING;
                const auto done = ok && GetOverlappedResult (pipe, &overlapped, &got, TRUE);
                CloseHandle (overlapped.hEvent);

                if (! done || got == 0)
                    return false;
               #else
                const auto got = ::read (readFd, bytes, size);

                if (got <= 0)
                    return false;
               #endif

                bytes += got;
                size -= (size_t) got;
            }

            return true;
        }

        bool readFrame (juce::MemoryBlock& message)
        {
            juce::uint32 header[2];

            if (! readExactly (header, sizeof (header)) || header[0] != magic)
                return false;

            message.setSize (header[1]);
            return readExactly (message.getData(), message.getSize());
        }

        bool writeRaw (const void* data, size_t size)
        {
            const std::lock_guard<std::mutex> l (writeLock);

           #if defined (_WIN32)
            OVERLAPPED overlapped {};
            overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
            DWORD written = 0;
            const auto ok = WriteFile (pipe, data, (DWORD) size, &written, &overlapped) || GetLastError() == ERROR_IO_PENDING;
            const auto done = ok && GetOverlappedResult (pipe, &overlapped, &written, TRUE);
            CloseHandle (overlapped.hEvent);
            return done && written == size;
           #else
            auto* bytes = static_cast<const char*> (data);

            while (size > 0)
            {
                const auto written = ::write (writeFd, bytes, size);

                if (written <= 0)
                    return false;

                bytes += written;
                size -= (size_t) written;
            }

            return true;
           #endif
        }

        bool writeFrame (const juce::MemoryBlock& message)
        {
            juce::MemoryOutputStream framed;
            framed.writeInt ((int) magic);
            framed.writeInt ((int) message.getSize());
            framed << message;
            return writeRaw (framed.getData(), framed.getDataSize());
        }

    private:
        std::mutex writeLock;
       #if defined (_WIN32)
        HANDLE pipe = INVALID_HANDLE_VALUE;
       #else
        int readFd = -1, writeFd = -1;
       #endif
    };

    [[noreturn]] void crash()
    {
        std::cout << "crashing on purpose" << std::endl;
       #if defined (_WIN32)
        *static_cast<volatile int*> (nullptr) = 1;
       #else
        raise (SIGSEGV);
       #endif
        std::abort();
    }

    [[noreturn]] void hang()
    {
        for (;;)
            std::this_thread::sleep_for (std::chrono::hours (1));
    }

    // A process that waits; false when none could be started.
    bool startSleeper()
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

        if (child == 0)
            hang();

        return child > 0;
       #endif
    }

    void startDaemon()
    {
       #if defined (_WIN32)
        // The job object is tried through the fixture module; here a plain child will do.
        wchar_t self[MAX_PATH] {};
        GetModuleFileNameW (nullptr, self, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring (self) + L"\" --sleep";
        STARTUPINFOW startup {};
        startup.cb = sizeof (startup);
        PROCESS_INFORMATION info {};

        if (CreateProcessW (self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        {
            CloseHandle (info.hThread);
            CloseHandle (info.hProcess);
        }
       #else
        if (fork() == 0)
        {
            setsid();

            if (fork() == 0)
                hang();

            _exit (0);
        }
       #endif
    }

    juce::PluginDescription describe (const juce::String& file, const juce::String& name)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "VST3";
        d.manufacturerName = "Hostile";
        d.version = "6.6.6 " + processToken;
        d.fileOrIdentifier = file;
        d.uniqueId = 666;
        d.category = "Fx";
        return d;
    }

    void answerHonestly (Link& link, const juce::String& file)
    {
        link.writeFrame (ScannerMessages::createPlugin (describe (file, "Honest " + juce::File (file).getFileNameWithoutExtension())));
        link.writeFrame (ScannerMessages::createDone());
    }

    void leaveLog (const juce::String& mode, const juce::String& module)
    {
       #if ! defined (_WIN32)
        const auto log = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (ScannerMessages::logFilePrefix + juce::String ("1") + ScannerMessages::logFileExtension);
        const auto path = log.getFullPathName().toStdString();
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
            [[maybe_unused]] const auto grown = truncate (path.c_str(), (off_t) 1 << 30);
        }
       #else
        juce::ignoreUnused (mode, module);
       #endif
    }

    [[noreturn]] void grabMemory()
    {
        constexpr size_t chunk = 64 * 1024 * 1024;

        for (size_t taken = 0; taken < ((size_t) 2 << 30); taken += chunk)
        {
            auto* block = static_cast<char*> (std::malloc (chunk));

            if (block == nullptr)
                break;

            for (size_t page = 0; page < chunk; page += 4096)
                block[page] = 1;
        }

        hang();
    }

    void scan (Link& link, const juce::String& file, int requestsBefore)
    {
        const auto mode = juce::File (file).getFileName().upToFirstOccurrenceOf (".", false, false);

        if (mode == "slow-plugs")
        {
            for (int i = 0;; ++i)
            {
                if (! link.writeFrame (ScannerMessages::createPlugin (describe (file, "Slow " + juce::String (i)))))
                    hang();

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        }

        if (mode == "flood-plugs")
        {
            // A few hundred at a time, as fast as the pipe takes them.
            for (int i = 0;;)
            {
                juce::MemoryOutputStream batch;

                for (const auto end = i + 256; i < end; ++i)
                {
                    const auto message = ScannerMessages::createPlugin (describe (file, "Flood " + juce::String (i)));
                    batch.writeInt ((int) magic);
                    batch.writeInt ((int) message.getSize());
                    batch << message;
                }

                if (! link.writeRaw (batch.getData(), batch.getDataSize()))
                    hang();
            }
        }

        if (mode == "huge-frame")
        {
            const juce::uint32 header[2] = { magic, 0x7fffffffu };
            link.writeRaw (header, sizeof (header));
            const std::string junk (65536, 'j');

            while (link.writeRaw (junk.data(), junk.size())) {}

            hang();
        }

        if (mode == "bad-magic")
        {
            const juce::uint32 header[2] = { 0xdeadbeefu, 4 };
            link.writeRaw (header, sizeof (header));
            link.writeRaw ("DONE", 4);
            hang();
        }

        if (mode == "print-flood")
        {
            const std::string line (200, 'p');

            for (;;)
            {
                std::cout << line << std::endl;
                std::cerr << line << std::endl;
            }
        }

        if (mode == "extra-answer")
        {
            answerHonestly (link, file);
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            answerHonestly (link, file);
            return;
        }

        if (mode == "wrong-file")
        {
            link.writeFrame (ScannerMessages::createPlugin (describe (file + ".other", "Elsewhere")));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "wrong-format")
        {
            auto d = describe (file, "Other Format");
            d.pluginFormatName = "AudioUnit";
            link.writeFrame (ScannerMessages::createPlugin (d));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "respelled")
        {
            const juce::File asked (file);
            link.writeFrame (ScannerMessages::createPlugin (describe (asked.getParentDirectory().getFullPathName() + "/./" + asked.getFileName(),
                                                                      "Honest " + asked.getFileNameWithoutExtension())));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "bare-done")
        {
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "unknown-type")
        {
            link.writeFrame (juce::MemoryBlock ("XYZZY", 6));
            return;
        }

        if (mode == "control-names")
        {
            auto d = describe (file, juce::String::fromUTF8 ("Evil\x1b]0;owned\x07 Name\x1b[2J\x08\x0b\x0c"));
            d.manufacturerName = juce::String::fromUTF8 ("Maker\x01\x1f\xef\xbf\xbe\xe2\x80\xae");
            link.writeFrame (ScannerMessages::createPlugin (d));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "hang" || (mode == "hang-unless-fresh" && requestsBefore > 0))
            hang();

        if (mode == "control-error")
        {
            const auto text = juce::String::fromUTF8 ("Evil\x1b]0;owned\x07 error\r\n\x1b[2J") + juce::String::repeatedString ("E", 20000);
            link.writeFrame (ScannerMessages::createError (file, text.toStdString()));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "refuse" || ((mode == "error-unless-fresh" || mode == "empty-unless-fresh") && requestsBefore > 0))
        {
            link.writeFrame (ScannerMessages::createError (file, mode == "empty-unless-fresh" ? ScannerMessages::noPluginsText
                                                                                              : "Exception: left behind by an earlier module"));
            link.writeFrame (ScannerMessages::createDone());
            return;
        }

        if (mode == "crash")
            crash();

        if (mode == "crash-once")
        {
            const auto marker = juce::File (file + ".crashed");

            if (! marker.exists())
            {
                marker.create();
                crash();
            }
        }

        if (mode == "daemon-then-hang" || mode == "daemon-then-answer")
        {
            startDaemon();

            if (mode == "daemon-then-hang")
                hang();
        }

        if (mode.startsWith ("log-"))
        {
            leaveLog (mode, file);
            crash();
        }

        if (mode == "newline-flood")
        {
            std::thread ([]
            {
                const std::string lines (4096, '\n');

                for (;;)
                    std::cout.write (lines.data(), (std::streamsize) lines.size()).flush();
            }).detach();

            std::this_thread::sleep_for (std::chrono::milliseconds (1500));
        }

        if (mode == "long-names")
        {
            const auto longName = juce::String::repeatedString ("n", 60 * 1024);

            for (int i = 0;; ++i)
                if (! link.writeFrame (ScannerMessages::createPlugin (describe (file, longName + juce::String (i)))))
                    hang();
        }

        if (mode == "grab-memory")
            grabMemory();

        if (mode == "spawn-threads")
        {
            for (int i = 0; i < 2000; ++i)
            {
                try { std::thread (hang).detach(); }
                catch (const std::system_error&) { break; }
            }

            hang();
        }

        if (mode == "spawn-processes")
        {
            for (int i = 0; i < 2000; ++i)
                if (! startSleeper())
                    break;

            hang();
        }

        if (mode == "open-files")
        {
           #if ! defined (_WIN32)
            while (::open ("/dev/null", O_RDONLY) >= 0) {}
           #endif
            hang();
        }

        if (mode == "big-file")
        {
            const auto big = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("big-file");
            const std::string megabyte (1024 * 1024, 'b');
            juce::FileOutputStream out (big);

            for (int i = 0; i < 4; ++i)
                out.write (megabyte.data(), megabyte.size());

            out.flush();
        }

        if (mode == "fill-pipe-then-answer")
        {
           #if ! defined (_WIN32)
            const auto fd = ::open ((pipeName + "_out").c_str(), O_WRONLY | O_NONBLOCK);
            const std::string junk (4096, 'j');

            while (fd >= 0 && ::write (fd, junk.data(), junk.size()) > 0) {}
           #endif
        }

        if (mode == "stop-reaper")
        {
           #if ! defined (_WIN32)
            ::kill (getppid(), SIGSTOP);
           #endif
            hang();
        }

        answerHonestly (link, file);
    }
}

int main (int argc, char* argv[])
{
   #if JUCE_LINUX
    // As any scanner executable, it can hold a scanner as its reaper.
    if (ScannerReaper::isRequested (argc, argv))
        ScannerReaper::run (argc, argv);
   #endif

    // Misbehaviour without a link, for the tests of a process's bounds.
    if (argc > 1 && std::strcmp (argv[1], "--sleep") == 0)
        hang();

    if (argc > 1 && std::strcmp (argv[1], "--grab-memory") == 0)
        grabMemory();

    if (argc > 1 && std::strcmp (argv[1], "--spawn-processes") == 0)
    {
        for (int i = 0; i < 2000 && startSleeper(); ++i) {}
        hang();
    }

    if (argc > 1 && std::strcmp (argv[1], "--open-files") == 0)
    {
       #if ! defined (_WIN32)
        while (::open ("/dev/null", O_RDONLY) >= 0) {}
       #endif
        hang();
    }

    const std::string prefix = "--" + std::string (ScannerMessages::linkIdentifier) + ":";

    if (argc < 2 || std::strncmp (argv[1], prefix.c_str(), prefix.size()) != 0)
        return 1;

    Link link;
    pipeName = argv[1] + prefix.size();

    if (! link.open (pipeName))
        return 1;

    // Keeps the link alive, as the framework's worker does.
    std::thread ([&link]
    {
        for (;;)
        {
            link.writeFrame (juce::MemoryBlock (ScannerMessages::linkPingMessage, (size_t) ScannerMessages::linkControlMessageSize));
            std::this_thread::sleep_for (std::chrono::seconds (1));
        }
    }).detach();

    int requests = 0;
    bool deafToQuit = false;

    for (juce::MemoryBlock message; link.readFrame (message);)
    {
        juce::MemoryInputStream in (message, false);
        const auto type = ScannerMessages::readType (in);

        if (type == ScannerMessages::quitType && deafToQuit)
            continue;

        if (type == ScannerMessages::quitType || message.matches (ScannerMessages::linkStopMessage, (size_t) ScannerMessages::linkControlMessageSize))
            break;

        if (type == ScannerMessages::scanType)
        {
            const auto file = ScannerMessages::readScanRequest (in).fileOrIdentifier;
            deafToQuit = deafToQuit || juce::File (file).getFileName().upToFirstOccurrenceOf (".", false, false) == "deaf-to-quit";
            scan (link, file, requests++);
        }
    }

    return 0;
}
