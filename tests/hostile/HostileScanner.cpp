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
//   fill-pipe-then-answer  fills the pipe that its requests come on, answers honestly, and then
//                       reads no more (POSIX)
//   stop-reaper         stops its parent (SIGSTOP), then no answer (POSIX)
//   deaf-to-quit        an honest answer; from then on it does not hear QUIT, and ends only
//                       when its link does, or it is killed
//
// Started with --sleep, --grab-memory, --spawn-processes or --open-files instead of a link, it
// waits, or misbehaves as the mode of that name above, and never ends on its own.
//
// Anything else is answered honestly. The version of every description it sends names the
// scanner process that sent it: "6.6.6 " and a number drawn when the process started.

#include "HostileLink.h"
#include "ProcessMisbehaviour.h"
#include "roles/ReaperRole.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#if ! defined (_WIN32)
 #include <csignal>
 #include <fcntl.h>
 #include <unistd.h>
#endif

using namespace telvor;

namespace
{
    using Misbehave = ProcessMisbehaviour;

    const juce::String processToken = juce::String::toHexString (juce::Random().nextInt64());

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

    void answerHonestly (HostileLink& link, const juce::String& file)
    {
        link.writeFrame (ScannerMessages::createPlugin (describe (file, "Honest " + juce::File (file).getFileNameWithoutExtension())));
        link.writeFrame (ScannerMessages::createDone());
    }

    void answerThenDone (HostileLink& link, const juce::PluginDescription& d)
    {
        link.writeFrame (ScannerMessages::createPlugin (d));
        link.writeFrame (ScannerMessages::createDone());
    }

    struct Request
    {
        HostileLink& link;
        juce::String file;
        int requestsBefore;
    };

    // What a mode does with a request: true when it has answered (or never will), false when
    // the honest answer is to follow.
    using Mode = bool (*) (const Request&);
    using Modes = std::map<juce::String, Mode>;

    // Modes that misuse the link itself: endless messages, frames the link does not allow.
    void addFloods (Modes& modes)
    {
        modes["slow-plugs"] = [] (const Request& r) -> bool
        {
            for (int i = 0;; ++i)
            {
                if (! r.link.writeFrame (ScannerMessages::createPlugin (describe (r.file, "Slow " + juce::String (i)))))
                    Misbehave::hang();

                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        };

        // A few hundred at a time, as fast as the pipe takes them.
        modes["flood-plugs"] = [] (const Request& r) -> bool
        {
            for (int i = 0;;)
            {
                juce::MemoryOutputStream batch;

                for (const auto end = i + 256; i < end; ++i)
                {
                    const auto message = ScannerMessages::createPlugin (describe (r.file, "Flood " + juce::String (i)));
                    batch.writeInt ((int) ScannerMessages::linkMagicHeader);
                    batch.writeInt ((int) message.getSize());
                    batch << message;
                }

                if (! r.link.writeRaw (batch.getData(), batch.getDataSize()))
                    Misbehave::hang();
            }
        };

        modes["huge-frame"] = [] (const Request& r) -> bool
        {
            const juce::uint32 header[2] = { ScannerMessages::linkMagicHeader, 0x7fffffffu };
            r.link.writeRaw (header, sizeof (header));
            const std::string junk (65536, 'j');

            while (r.link.writeRaw (junk.data(), junk.size())) {}

            Misbehave::hang();
        };

        modes["bad-magic"] = [] (const Request& r) -> bool
        {
            const juce::uint32 header[2] = { 0xdeadbeefu, 4 };
            r.link.writeRaw (header, sizeof (header));
            r.link.writeRaw ("DONE", 4);
            Misbehave::hang();
        };

        modes["long-names"] = [] (const Request& r) -> bool
        {
            const auto longName = juce::String::repeatedString ("n", 60 * 1024);

            for (int i = 0;; ++i)
                if (! r.link.writeFrame (ScannerMessages::createPlugin (describe (r.file, longName + juce::String (i)))))
                    Misbehave::hang();
        };

        modes["print-flood"] = [] (const Request&) -> bool
        {
            const std::string line (200, 'p');

            for (;;)
            {
                std::cout << line << std::endl;
                std::cerr << line << std::endl;
            }
        };

        modes["newline-flood"] = [] (const Request&)
        {
            std::thread ([]
            {
                const std::string lines (4096, '\n');

                for (;;)
                    std::cout.write (lines.data(), (std::streamsize) lines.size()).flush();
            }).detach();

            std::this_thread::sleep_for (std::chrono::milliseconds (1500));
            return false;
        };
    }

    // Modes whose answer is well framed but not what was asked.
    void addWrongAnswers (Modes& modes)
    {
        modes["extra-answer"] = [] (const Request& r)
        {
            answerHonestly (r.link, r.file);
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            answerHonestly (r.link, r.file);
            return true;
        };

        modes["wrong-file"] = [] (const Request& r)
        {
            answerThenDone (r.link, describe (r.file + ".other", "Elsewhere"));
            return true;
        };

        modes["wrong-format"] = [] (const Request& r)
        {
            auto d = describe (r.file, "Other Format");
            d.pluginFormatName = "AudioUnit";
            answerThenDone (r.link, d);
            return true;
        };

        modes["respelled"] = [] (const Request& r)
        {
            const juce::File asked (r.file);
            answerThenDone (r.link, describe (asked.getParentDirectory().getFullPathName() + "/./" + asked.getFileName(),
                                              "Honest " + asked.getFileNameWithoutExtension()));
            return true;
        };

        modes["bare-done"] = [] (const Request& r)
        {
            r.link.writeFrame (ScannerMessages::createDone());
            return true;
        };

        modes["unknown-type"] = [] (const Request& r)
        {
            r.link.writeFrame (juce::MemoryBlock ("XYZZY", 6));
            return true;
        };

        modes["control-names"] = [] (const Request& r)
        {
            auto d = describe (r.file, juce::String::fromUTF8 ("Evil\x1b]0;owned\x07 Name\x1b[2J\x08\x0b\x0c"));
            d.manufacturerName = juce::String::fromUTF8 ("Maker\x01\x1f\xef\xbf\xbe\xe2\x80\xae");
            answerThenDone (r.link, d);
            return true;
        };

        modes["control-error"] = [] (const Request& r)
        {
            const auto text = juce::String::fromUTF8 ("Evil\x1b]0;owned\x07 error\r\n\x1b[2J") + juce::String::repeatedString ("E", 20000);
            r.link.writeFrame (ScannerMessages::createError (r.file, text.toStdString()));
            r.link.writeFrame (ScannerMessages::createDone());
            return true;
        };
    }

    bool refuse (const Request& r, bool empty)
    {
        r.link.writeFrame (ScannerMessages::createError (r.file, empty ? ScannerMessages::noPluginsText
                                                                       : "Exception: left behind by an earlier module"));
        r.link.writeFrame (ScannerMessages::createDone());
        return true;
    }

    // Modes that answer honestly only from a fresh scanner.
    void addFreshOnly (Modes& modes)
    {
        modes["refuse"] = [] (const Request& r)               { return refuse (r, false); };
        modes["error-unless-fresh"] = [] (const Request& r)   { return r.requestsBefore > 0 && refuse (r, false); };
        modes["empty-unless-fresh"] = [] (const Request& r)   { return r.requestsBefore > 0 && refuse (r, true); };

        modes["hang-unless-fresh"] = [] (const Request& r)
        {
            if (r.requestsBefore > 0)
                Misbehave::hang();

            return false;
        };
    }

    // Modes that do something to the process or the machine.
    void addProcessModes (Modes& modes)
    {
        modes["hang"] = [] (const Request&) -> bool { Misbehave::hang(); };
        modes["crash"] = [] (const Request&) -> bool { Misbehave::crash(); };
        modes["grab-memory"] = [] (const Request&) -> bool { Misbehave::grabMemory(); };
        modes["open-files"] = [] (const Request&) -> bool { Misbehave::openFilesUntilRefused(); };

        modes["crash-once"] = [] (const Request& r)
        {
            if (const auto marker = juce::File (r.file + ".crashed"); ! marker.exists())
            {
                marker.create();
                Misbehave::crash();
            }

            return false;
        };

        modes["daemon-then-hang"] = [] (const Request&) -> bool
        {
            Misbehave::startDaemon();
            Misbehave::hang();
        };

        modes["daemon-then-answer"] = [] (const Request&)
        {
            Misbehave::startDaemon();
            return false;
        };

        modes["spawn-threads"] = [] (const Request&) -> bool
        {
            for (int i = 0; i < 2000; ++i)
            {
                try { std::thread (Misbehave::hang).detach(); }
                catch (const std::system_error&) { break; }
            }

            Misbehave::hang();
        };

        modes["spawn-processes"] = [] (const Request&) -> bool
        {
            for (int i = 0; i < 2000 && Misbehave::startSleeper(); ++i) {}
            Misbehave::hang();
        };

        modes["big-file"] = [] (const Request&)
        {
            const auto big = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("big-file");
            const std::string megabyte (1024 * 1024, 'b');
            juce::FileOutputStream out (big);

            for (int i = 0; i < 4; ++i)
                out.write (megabyte.data(), megabyte.size());

            out.flush();
            return false;
        };

        // It reads no more after its answer, so the pipe stays full: were it to read the junk
        // and end, the host might start the next module in a fresh scanner before it wrote to
        // this one, and the full pipe would hold nothing up.
        modes["fill-pipe-then-answer"] = [] (const Request& r) -> bool
        {
           #if ! defined (_WIN32)
            const auto fd = ::open ((r.link.getName() + "_out").c_str(), O_WRONLY | O_NONBLOCK);
            const std::string junk (4096, 'j');

            while (fd >= 0 && ::write (fd, junk.data(), junk.size()) > 0) {}
           #endif
            answerHonestly (r.link, r.file);
            Misbehave::hang();
        };

        modes["stop-reaper"] = [] (const Request&) -> bool
        {
           #if ! defined (_WIN32)
            ::kill (getppid(), SIGSTOP);
           #endif
            Misbehave::hang();
        };
    }

    const Modes& allModes()
    {
        static const Modes modes = []
        {
            Modes m;
            addFloods (m);
            addWrongAnswers (m);
            addFreshOnly (m);
            addProcessModes (m);
            return m;
        }();

        return modes;
    }

    juce::String modeOf (const juce::String& file)
    {
        return juce::File (file).getFileName().upToFirstOccurrenceOf (".", false, false);
    }

    void scan (HostileLink& link, const juce::String& file, int requestsBefore)
    {
        const auto mode = modeOf (file);

        if (mode.startsWith ("log-"))
        {
            Misbehave::leaveLog (mode, file);
            Misbehave::crash();
        }

        const auto& modes = allModes();

        if (const auto found = modes.find (mode); found != modes.end() && found->second ({ link, file, requestsBefore }))
            return;

        answerHonestly (link, file);
    }

    // Misbehaviour without a link, for the tests of a process's bounds.
    void misbehaveWithoutALink (const char* option)
    {
        if (std::strcmp (option, "--sleep") == 0)
            Misbehave::hang();

        if (std::strcmp (option, "--grab-memory") == 0)
            Misbehave::grabMemory();

        if (std::strcmp (option, "--spawn-processes") == 0)
        {
            for (int i = 0; i < 2000 && Misbehave::startSleeper(); ++i) {}
            Misbehave::hang();
        }

        if (std::strcmp (option, "--open-files") == 0)
            Misbehave::openFilesUntilRefused();
    }
}

int main (int argc, char* argv[])
{
   #if JUCE_LINUX
    // As any scanner executable, it can hold a scanner as its reaper.
    if (ReaperRole::isRequested (argc, argv))
        ReaperRole::run (argc, argv);
   #endif

    if (argc > 1)
        misbehaveWithoutALink (argv[1]);

    const std::string prefix = "--" + std::string (ScannerMessages::linkIdentifier) + ":";

    if (argc < 2 || std::strncmp (argv[1], prefix.c_str(), prefix.size()) != 0)
        return 1;

    HostileLink link;

    if (! link.open (argv[1] + prefix.size()))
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
            deafToQuit = deafToQuit || modeOf (file) == "deaf-to-quit";
            scan (link, file, requests++);
        }
    }

    return 0;
}
