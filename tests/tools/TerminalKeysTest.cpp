// The tool on a terminal of its own (a pseudo-terminal), as a user runs it: its keys, and what it
// gives back to the terminal however it ends. POSIX terminals only.

#include "TestSupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace telvor;

namespace
{
    // A program on a terminal of its own (a pseudo-terminal), as a user runs it, and what it
    // writes there.
    class OnATerminal
    {
    public:
        explicit OnATerminal (const std::vector<std::string>& arguments)
        {
            std::vector<const char*> argv;

            for (const auto& a : arguments)
                argv.push_back (a.c_str());

            argv.push_back (nullptr);
            child = forkpty (&terminal, nullptr, nullptr, nullptr);

            if (child == 0)
            {
                // A tool ended by a signal that dumps its core leaves none here.
                const rlimit noCore {};
                setrlimit (RLIMIT_CORE, &noCore);
                execv (argv[0], const_cast<char* const*> (argv.data()));
                _exit (127);
            }
        }

        ~OnATerminal()
        {
            if (child > 0 && ! ended)
            {
                kill (child, SIGKILL);
                waitpid (child, nullptr, 0);
            }

            if (terminal >= 0)
                close (terminal);
        }

        bool started() const    { return child > 0; }

        // Reads what the program wrote until the text has come, or the time is up.
        bool readUntil (const std::string& text, int timeoutMs)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (output.find (text) == std::string::npos && juce::Time::getMillisecondCounter() < deadline)
            {
                pollfd readable { terminal, POLLIN, 0 };

                if (poll (&readable, 1, 100) <= 0)
                    continue;

                char buffer[4096];
                const auto got = read (terminal, buffer, sizeof (buffer));

                if (got <= 0)
                    break;   // the program has ended and the terminal closed

                output.append (buffer, (size_t) got);
            }

            return output.find (text) != std::string::npos;
        }

        bool type (const std::string& keys)     { return write (terminal, keys.data(), keys.size()) == (ssize_t) keys.size(); }

        // The program's exit status as waitpid() gives it; it is killed if it has not ended in time.
        int waitForEnd (int timeoutMs)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
            int status = 0;

            while (waitpid (child, &status, WNOHANG) == 0)
            {
                if (juce::Time::getMillisecondCounter() > deadline)
                {
                    kill (child, SIGKILL);
                    waitpid (child, &status, 0);
                    break;
                }

                readUntil ("\x01never", 50);
            }

            ended = true;
            return status;
        }

        // Whether the terminal reads whole lines and echoes them, as it does for a shell.
        bool isAsTheShellLeftIt() const
        {
            termios settings {};
            return tcgetattr (terminal, &settings) == 0 && (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
        }

        pid_t child = -1;
        int terminal = -1;
        std::string output;

    private:
        bool ended = false;
    };
}

// On a terminal, s skips the module that has taken longest: the progress line says so, the
// module is reported as skipped (no failure), and the terminal gets its settings back.
TEST (TerminalKeys, TheSKeySkipsTheModuleInHand)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    const auto hangs = moduleToScan (copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "Hangs")).getFullPathName();

    OnATerminal tool ({ scanToolExecutable().getFullPathName().toStdString(), "--cache", work.get().getChildFile ("cache.json").getFullPathName().toStdString(),
                        "-t", "0", "-j", "2", plugins.getFullPathName().toStdString() });
    ASSERT_TRUE (tool.started());

    // The blocking module is the only one left once the other is done.
    ASSERT_TRUE (tool.readUntil ("[s: skip] (ok) Three.vst3", 30000)) << tool.output;
    EXPECT_TRUE (tool.type ("s"));
    EXPECT_TRUE (tool.readUntil ("from moduleinfo.json", 30000)) << tool.output;

    const auto status = tool.waitForEnd (30000);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status << "\n" << tool.output;
    EXPECT_NE (tool.output.find ("Skipped (1):\r\n    " + hangs.toStdString() + ": skipped while it was being scanned"), std::string::npos) << tool.output;

    // The keys were read one at a time and unechoed while the tool ran; the terminal is as it was.
    EXPECT_TRUE (tool.isAsTheShellLeftIt());
    EXPECT_TRUE (scannersEnded());
}

// With two modules in hand, s skips the one that has taken longest: here the first hanging
// module, started before a slow one whose place the second then took.
TEST (TerminalKeys, TheSKeySkipsTheModuleThatHasTakenLongest)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());

    // The biggest are scanned first: the first hanging module and the slow one start together,
    // and the second hanging module once the slow one is done.
    const auto first = copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "HangsFirst");
    growModule (first, 2 << 20);
    growModule (copyBundle (fixtureBundle ("FixtureSlow"), plugins, "Slow"), 1 << 20);
    copyBundle (fixtureBundle ("FixtureBlocks"), plugins, "HangsLater");

    OnATerminal tool ({ scanToolExecutable().getFullPathName().toStdString(), "--cache", work.get().getChildFile ("cache.json").getFullPathName().toStdString(),
                        "-t", "0", "-j", "2", plugins.getFullPathName().toStdString() });
    ASSERT_TRUE (tool.started());
    ASSERT_TRUE (tool.readUntil ("[s: skip] (ok) Slow.vst3", 30000)) << tool.output;

    // The second hanging module has started by now: its scanner took the slow one's place.
    juce::Thread::sleep (1000);
    EXPECT_TRUE (tool.type ("s"));
    EXPECT_TRUE (tool.readUntil ("(skipped) HangsFirst.vst3", 10000)) << tool.output;
    EXPECT_EQ (tool.output.find ("(skipped) HangsLater.vst3"), std::string::npos) << tool.output;

    EXPECT_TRUE (tool.type ("s"));
    EXPECT_TRUE (tool.readUntil ("(skipped) HangsLater.vst3", 10000)) << tool.output;
    const auto status = tool.waitForEnd (30000);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status << "\n" << tool.output;
    EXPECT_TRUE (scannersEnded());
}

// However the tool ends while it reads keys, the terminal gets its settings back: here by a
// signal that ends it at once, which the tool cannot finish its work for.
TEST (TerminalKeys, EveryEndGivesTheTerminalBack)
{
    for (const auto signal : { SIGQUIT, SIGABRT, SIGSEGV })
    {
        SCOPED_TRACE (strsignal (signal));
        TemporaryDirectory work;
        OnATerminal tool ({ scanToolExecutable().getFullPathName().toStdString(), "--cache", work.get().getChildFile ("cache.json").getFullPathName().toStdString(),
                            "-t", "0", fixture ("FixtureThree").getFullPathName().toStdString(), fixture ("FixtureBlocks").getFullPathName().toStdString() });
        ASSERT_TRUE (tool.started());
        ASSERT_TRUE (tool.readUntil ("[s: skip]", 30000)) << tool.output;
        EXPECT_FALSE (tool.isAsTheShellLeftIt()) << "the tool reads keys one at a time";

        kill (tool.child, signal);
        const auto status = tool.waitForEnd (10000);
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == signal) << "status " << status;
        EXPECT_TRUE (tool.isAsTheShellLeftIt());
    }
}

// Stopped with Ctrl-Z and sent to the background, the tool goes on to its end: it reads no key
// there, nor sets the terminal, either of which would stop it again; and the time it was
// stopped is blamed on no module.
TEST (TerminalKeys, AToolSentToTheBackgroundGoesOnToItsEnd)
{
    TemporaryDirectory work;
    const auto plugins = work.get().getChildFile ("plugins");
    ASSERT_TRUE (plugins.createDirectory());
    copyBundle (fixtureBundle ("FixtureThree"), plugins, "Three");
    copyBundle (fixtureBundle ("FixtureSlow"), plugins, "Slow");

    OnATerminal shell ({ "/bin/bash", "--norc", "--noprofile", "-i" });
    ASSERT_TRUE (shell.started());
    ASSERT_TRUE (shell.type ("PS1='ready> '\n"));
    ASSERT_TRUE (shell.readUntil ("ready> ", 10000)) << shell.output;

    const auto quoted = [] (const juce::String& text) { return "'" + text.toStdString() + "'"; };
    ASSERT_TRUE (shell.type (quoted (scanToolExecutable().getFullPathName()) + " --cache " + quoted (work.get().getChildFile ("cache.json").getFullPathName())
                             + " -j 1 -t 30 " + quoted (plugins.getFullPathName()) + "\n"));

    // The slow module is in hand once the progress shows the first result.
    ASSERT_TRUE (shell.readUntil ("[s: skip]", 30000)) << shell.output;
    ASSERT_TRUE (shell.type ("\x1a"));
    ASSERT_TRUE (shell.readUntil ("Stopped", 10000)) << shell.output;
    ASSERT_TRUE (shell.type ("bg\n"));
    ASSERT_TRUE (shell.type ("wait %1; echo \"ended with $?\"\n"));

    EXPECT_TRUE (shell.readUntil ("ended with 0", 60000)) << shell.output;
    EXPECT_NE (shell.output.find ("2 modules, 4 plug-ins: 2 ok"), std::string::npos) << shell.output;

    shell.type ("exit\n");
    shell.waitForEnd (10000);
}

// A tool that was stopped while its scanner answered blames no module for the time it was
// stopped: the answer waiting when it goes on is read, not timed out.
TEST (TerminalKeys, AToolStoppedWhileAModuleAnswersBlamesNoModule)
{
    TemporaryDirectory work;
    const auto output = work.get().getChildFile ("output.txt");
    const auto tool = scanToolExecutable().getFullPathName().toStdString();
    const auto cache = work.get().getChildFile ("cache.json").getFullPathName().toStdString();
    const auto slow = fixture ("FixtureSlow").getFullPathName().toStdString();
    const auto outputPath = output.getFullPathName().toStdString();

    const auto child = fork();
    ASSERT_GE (child, 0);

    if (child == 0)
    {
        const auto out = open (outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2 (out, STDOUT_FILENO);
        dup2 (out, STDERR_FILENO);
        execl (tool.c_str(), tool.c_str(), "--cache", cache.c_str(), "-t", "8", slow.c_str(), (char*) nullptr);
        _exit (127);
    }

    // Stopped a second into the module's six, for longer than its time-out.
    juce::Thread::sleep (1000);
    kill (child, SIGSTOP);
    juce::Thread::sleep (9000);
    kill (child, SIGCONT);

    int status = 0;
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;

    while (waitpid (child, &status, WNOHANG) == 0 && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (50);

    if (juce::Time::getMillisecondCounter() >= deadline)
    {
        kill (child, SIGKILL);
        waitpid (child, &status, 0);
    }

    const auto said = output.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status << "\n" << said;
    EXPECT_TRUE (said.contains ("1 modules, 1 plug-ins: 1 ok")) << said;
}
