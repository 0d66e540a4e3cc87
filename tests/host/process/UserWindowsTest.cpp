#include "TestSupport.h"

#include <future>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <X11/Xlib.h>
 #include <netinet/in.h>
 #include <poll.h>
 #include <sys/socket.h>
 #include <sys/wait.h>
 #include <telvor_scanner_host/process/native/X11Connection.h>

 // Xlib names a type Status with a macro, as the host names a result's.
 #undef Status
#endif

using namespace telvor;
using namespace telvor::detail;

namespace
{
   #if JUCE_WINDOWS
    // Windows has its desktop (under Wine, one without a screen): the windows of the scanners
    // are there, and the test closes them as a user would.
    struct VirtualDisplay
    {
        juce::String name { "desktop" };
    };

    struct DisplayVariable
    {
        explicit DisplayVariable (const juce::String&) {}
    };

    bool closeWindow (const juce::String&, unsigned long long window)
    {
        return PostMessageW (reinterpret_cast<HWND> ((uintptr_t) window), WM_CLOSE, 0, 0) != FALSE;
    }

    // A window of the test's own, shown on the desktop for as long as it lives.
    class OwnWindow
    {
    public:
        explicit OwnWindow (const juce::String&)
        {
            window = CreateWindowExW (0, L"STATIC", L"The test's own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                      60, 60, 200, 100, nullptr, nullptr, GetModuleHandleW (nullptr), nullptr);
        }

        ~OwnWindow()    { if (window != nullptr) DestroyWindow (window); }

        bool isShown() const    { return window != nullptr; }

    private:
        HWND window = nullptr;
    };
   #else
    // An X server of the test's own, on a display number that the server picks itself.
    class VirtualDisplay
    {
    public:
        VirtualDisplay()
        {
            int output[2] {};

            if (! juce::File ("/usr/bin/Xvfb").existsAsFile() || pipe (output) != 0)
                return;

            pid = fork();

            if (pid == 0)
            {
                dup2 (output[1], STDOUT_FILENO);
                close (output[0]);
                execl ("/usr/bin/Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24", (char*) nullptr);
                _exit (127);
            }

            close (output[1]);

            // The server writes its display number once it takes connections.
            juce::String number;
            char c = 0;
            pollfd readable { output[0], POLLIN, 0 };

            while (number.length() < 8 && poll (&readable, 1, 20000) == 1 && read (output[0], &c, 1) == 1 && c != '\n')
                number += juce::String::charToString ((juce::juce_wchar) (unsigned char) c);

            close (output[0]);

            if (number.isNotEmpty() && number.containsOnly ("0123456789"))
                name = ":" + number;
        }

        ~VirtualDisplay()
        {
            if (pid > 0)
            {
                kill (pid, SIGCONT);
                kill (pid, SIGKILL);
                waitpid (pid, nullptr, 0);
            }
        }

        /** Stops the server where it is: it takes connections, and answers nothing. */
        void stop()     { kill (pid, SIGSTOP); }

        juce::String name;

    private:
        pid_t pid = -1;
    };

    // The display the scanners (and the host, which looks for their windows) are given.
    class DisplayVariable
    {
    public:
        explicit DisplayVariable (const juce::String& value)
        {
            if (const auto* old = getenv ("DISPLAY"))
                previous = old;

            setenv ("DISPLAY", value.toRawUTF8(), 1);
        }

        ~DisplayVariable()
        {
            if (previous.has_value())
                setenv ("DISPLAY", previous->c_str(), 1);
            else
                unsetenv ("DISPLAY");
        }

    private:
        std::optional<std::string> previous;
    };

    // Closes the window from outside, as the user's window manager does on a click on its close
    // button: a WM_DELETE_WINDOW message.
    bool closeWindow (const juce::String& displayName, unsigned long long window)
    {
        auto* display = XOpenDisplay (displayName.toRawUTF8());

        if (display == nullptr)
            return false;

        // A window already gone is an error the server reports; Xlib's own handler would end
        // the test program for it.
        static bool failed = false;
        failed = false;
        XSetErrorHandler ([] (Display*, XErrorEvent*) { failed = true; return 0; });

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = (Window) window;
        event.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;
        const auto sent = XSendEvent (display, (Window) window, False, NoEventMask, &event) != 0;
        XSync (display, False);
        XCloseDisplay (display);
        return sent && ! failed;
    }

    // A window of the test's own, shown on the display for as long as it lives.
    class OwnWindow
    {
    public:
        explicit OwnWindow (const juce::String& displayName)  : display (XOpenDisplay (displayName.toRawUTF8()))
        {
            if (display == nullptr)
                return;

            window = XCreateSimpleWindow (display, DefaultRootWindow (display), 60, 60, 200, 100, 1,
                                          BlackPixel (display, DefaultScreen (display)), WhitePixel (display, DefaultScreen (display)));
            XMapWindow (display, window);
            XSync (display, False);
        }

        ~OwnWindow()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        bool isShown() const    { return display != nullptr && window != 0; }

    private:
        Display* display = nullptr;
        Window window = 0;
    };
   #endif

    std::optional<unsigned long long> windowOpenedUnder (const juce::File& logs, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        do
        {
            for (const auto& file : logs.findChildFiles (juce::File::findFiles, true, "fixture-window.id"))
                if (const auto text = file.loadFileAsString().trim(); text.isNotEmpty() && text.containsOnly ("0123456789"))
                    return (unsigned long long) text.getLargeIntValue();

            juce::Thread::sleep (20);
        }
        while (juce::Time::getMillisecondCounter() < deadline);

        return std::nullopt;
    }

    struct WindowCase { const char* what; const char* fixture; bool wait; int boundMs; int closeAfterMs; ScanResult::Status status; };

    // What the host was told and the result says of the time waited for the user.
    void expectWhatWasWaitedFor (const WindowCase& c, const ScanResult& result, const std::vector<std::pair<double, bool>>& told,
                                 bool opensItsOwn)
    {
        // Its time-out, nothing waited for.
        if (! c.wait || ! opensItsOwn)
        {
            EXPECT_TRUE (told.empty());
            EXPECT_EQ (result.secondsWaitingForUser, 0.0);
            EXPECT_GE (result.seconds, 2.0);
            EXPECT_LT (result.seconds, 4.0);
            return;
        }

        // The host was told that it waits, and when the window was gone.
        ASSERT_FALSE (told.empty());
        EXPECT_TRUE (told.front().second);
        EXPECT_FALSE (told.back().second);

        if (c.status == ScanResult::Status::ok)
        {
            // Waited for from the second look that saw the window (at a second and a quarter)
            // until it was closed, five seconds after it was seen; and done soon after.
            EXPECT_GE (result.secondsWaitingForUser, 3.0);
            EXPECT_LT (result.secondsWaitingForUser, 5.5);
            EXPECT_GE (result.seconds, 5.0);
            EXPECT_LT (result.seconds, 9.0);
        }
        else
        {
            // The bound, and the time-out beside it; never the window's own wish.
            EXPECT_NEAR (result.secondsWaitingForUser, c.boundMs / 1000.0, 0.5);
            EXPECT_TRUE (result.reason.contains ("it waited for its user to answer a window it opened")) << result.reason;
            EXPECT_LT (result.seconds, 15.0);
        }
    }
}

using UserWindowsTest = ScannerTest;

// A plug-in that opens a window for its user pauses its module's time-out while the window is
// open: answered, it is listed; never answered, it meets the pause's own bound; and with the
// wait turned off, the time-out stands. Only the scanner's own windows count: one that another
// program shows meanwhile pauses nothing.
TEST_F (UserWindowsTest, APlugInThatAsksItsUserIsWaitedForWithinABound)
{
    VirtualDisplay display;

    // The set-up installs Xvfb: a display that does not start is a failure, not a reason to pass.
    ASSERT_FALSE (display.name.isEmpty()) << "no virtual display (Xvfb) could be started";

    const DisplayVariable variable (display.name);

    const WindowCase cases[] =
    {
        // Closed well after the time-out (2 s) would have ended it.
        { "answered",               "FixtureOpensWindow", true,  60000, 5000, ScanResult::Status::ok },
        { "never answered",         "FixtureOpensWindow", true,  3000,  -1,   ScanResult::Status::timedOut },
        { "not waited for",         "FixtureOpensWindow", false, 60000, -1,   ScanResult::Status::timedOut },
        { "another program's window", "FixtureBlocks",    true,  60000, -1,   ScanResult::Status::timedOut },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TemporaryDirectory work;
        const auto module = moduleToScan (copyBundle (fixtureBundle (c.fixture), work.get(), "Licence")).getFullPathName();
        const TemporaryDirectory logs;
        const auto opensItsOwn = juce::String (c.fixture) == "FixtureOpensWindow";

        // Shown by the test, while a module that opens none blocks.
        std::optional<OwnWindow> ownWindow;

        if (! opensItsOwn)
        {
            ownWindow.emplace (display.name);
            ASSERT_TRUE (ownWindow->isShown());
        }

        ScanJob::Options options;
        options.scanners.executable = scannerExecutable();
        options.scanners.logDirectory = logs.get();
        options.scanners.timeoutMs = 2000;
        options.scanners.waitForUserWindows = c.wait;
        options.scanners.userWindowBoundMs = c.boundMs;

        std::mutex lock;
        std::vector<std::pair<double, bool>> told;
        options.scanners.onWaitingForUser = [&] (const juce::String& file, double seconds, bool open)
        {
            EXPECT_EQ (file, module);
            const std::lock_guard<std::mutex> l (lock);
            told.emplace_back (seconds, open);
        };

        ScanJob job (options);
        auto running = std::async (std::launch::async, [&] { return job.run ({ module }); });

        const auto window = opensItsOwn ? windowOpenedUnder (logs.get(), 20000) : std::optional<unsigned long long> (0);
        ASSERT_TRUE (window.has_value()) << "the fixture opened no window";

        if (c.closeAfterMs >= 0)
        {
            juce::Thread::sleep (c.closeAfterMs);
            EXPECT_TRUE (closeWindow (display.name, *window));
        }

        ASSERT_EQ (running.wait_for (std::chrono::seconds (60)), std::future_status::ready);
        const auto outcome = running.get();
        ASSERT_EQ (outcome.results.size(), 1u);
        const auto& result = outcome.results[0];

        EXPECT_EQ (result.status, c.status) << ScanResult::statusName (result.status) << ": " << result.reason;
        EXPECT_EQ (result.plugins.size(), c.status == ScanResult::Status::ok ? 3 : 0);

        const std::lock_guard<std::mutex> l (lock);
        expectWhatWasWaitedFor (c, result, told, opensItsOwn);
    }

    EXPECT_TRUE (scannersEnded());
}

// The tool says when a module waits for its window and when it stops; told not to wait, it keeps
// to the time-out and says nothing of windows.
TEST_F (UserWindowsTest, TheToolSaysWhenAModuleWaitsForItsWindowAndCanBeToldNotTo)
{
    VirtualDisplay display;
    ASSERT_FALSE (display.name.isEmpty()) << "no virtual display (Xvfb) could be started";
    const DisplayVariable variable (display.name);

    for (const auto wait : { true, false })
    {
        SCOPED_TRACE (wait ? "waits" : "--no-window-wait");
        TemporaryDirectory work;
        const auto module = moduleToScan (copyBundle (fixtureBundle ("FixtureOpensWindow"), work.get(), "Licence")).getFullPathName();
        juce::StringArray arguments { "--cache", work.get().getChildFile ("cache.json").getFullPathName(), "-t", "2", module };

        if (! wait)
            arguments.insert (0, "--no-window-wait");

        auto running = std::async (std::launch::async, [&] { return runScanTool (arguments, { { "DISPLAY", display.name } }, 60000); });

        // The scanners' logs, and their temporary folders, lie beside the cache.
        const auto window = windowOpenedUnder (work.get().getChildFile ("scanner-logs"), 20000);
        ASSERT_TRUE (window.has_value()) << "the fixture opened no window";

        if (wait)
        {
            juce::Thread::sleep (4000);
            EXPECT_TRUE (closeWindow (display.name, *window));
        }

        const auto run = running.get();

        if (wait)
        {
            EXPECT_EQ (run.status, 0) << run.output;
            EXPECT_TRUE (run.output.contains ("telvor-scan: waiting for the window that " + module + " opened (its time-out is paused)")) << run.output;
            EXPECT_TRUE (run.output.contains ("telvor-scan: " + module + " no longer has a window open, after ")) << run.output;
        }
        else
        {
            EXPECT_EQ (run.status, 1) << run.output;
            EXPECT_TRUE (run.output.contains ("Timed out (1)")) << run.output;
            EXPECT_FALSE (run.output.contains ("window")) << run.output;
            EXPECT_LT (run.seconds, 6.0);
        }
    }
}

// A host whose callback takes the MessageManagerLock does not hold up the end of its list on
// the message thread: once the list is going, the scanner calls the host no more (here: to say
// that the window of a scan it killed is gone), and waits for its threads a few seconds at most.
TEST_F (UserWindowsTest, AHostsCallbackThatLocksTheMessageThreadDoesNotHoldUpTheListsEnd)
{
    VirtualDisplay display;
    ASSERT_FALSE (display.name.isEmpty()) << "no virtual display (Xvfb) could be started";
    const DisplayVariable variable (display.name);

    TemporaryDirectory work;
    const auto module = moduleToScan (copyBundle (fixtureBundle ("FixtureOpensWindow"), work.get(), "Licence")).getFullPathName();

    std::atomic<bool> windowTold { false }, listGoing { false };
    std::atomic<int> toldWhileGoing { 0 };

    auto list = std::make_unique<juce::KnownPluginList>();
    OutOfProcessPluginScanner::Options options;
    options.scanners.executable = scannerExecutable();
    options.scanners.logDirectory = logDirectory.get();
    options.scanners.timeoutMs = 2000;
    options.knownPluginList = list.get();
    options.scanners.onWaitingForUser = [&] (const juce::String&, double, bool open)
    {
        if (listGoing)
            ++toldWhileGoing;

        const juce::MessageManagerLock lock;
        windowTold = windowTold || open;
    };

    auto owned = std::make_unique<OutOfProcessPluginScanner> (options);
    auto* scanner = owned.get();
    list->setCustomScanner (std::move (owned));
    ASSERT_TRUE (scanner->scanAgain ({ module }).wasOk());
    ASSERT_TRUE (runMessagesUntil ([&] { return windowTold.load(); }, 30000)) << "the plug-in's window was never seen";

    listGoing = true;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    list.reset();
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    EXPECT_LT (seconds, 3.0);
    EXPECT_EQ (toldWhileGoing.load(), 0);
    runMessagesUntil ([] { return false; }, 500);
    EXPECT_TRUE (scannersEnded());
}

#if ! JUCE_WINDOWS
namespace
{
    // A display that takes a connection and never says a word: a socket that listens on the
    // port of an X display over TCP, and never accepts.
    class SilentDisplay
    {
    public:
        SilentDisplay()
        {
            for (int number = 50; number < 100 && name.isEmpty(); ++number)
            {
                listener = socket (AF_INET, SOCK_STREAM, 0);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                address.sin_port = htons ((uint16_t) (6000 + number));

                if (bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0 && listen (listener, 16) == 0)
                    name = "127.0.0.1:" + juce::String (number);
                else
                    close (listener);
            }
        }

        ~SilentDisplay()
        {
            if (name.isNotEmpty())
                close (listener);
        }

        juce::String name;

    private:
        int listener = -1;
    };
}

// A display that does not answer counts as none: one that a plug-in grabbed (the server then
// answers no other client), a server that was stopped, a socket that accepts and says nothing.
// The module's time-out runs as it would without a display, its scanner is killed, and a grab
// ends with it.
TEST_F (UserWindowsTest, ADisplayThatDoesNotAnswerCountsAsNoneAndTheTimeOutRuns)
{
    VirtualDisplay grabbed, stopped;
    const SilentDisplay silent;
    ASSERT_FALSE (grabbed.name.isEmpty() || stopped.name.isEmpty()) << "the virtual displays (Xvfb) did not start";
    ASSERT_FALSE (silent.name.isEmpty()) << "no port for a silent display";
    stopped.stop();

    struct Case { const char* what; juce::String display; const char* module; };
    const Case cases[] =
    {
        { "a plug-in that grabs the display",        grabbed.name, "FixtureGrabsDisplay" },
        { "a display server that was stopped",       stopped.name, "FixtureBlocks" },
        { "a display that accepts and says nothing", silent.name,  "FixtureBlocks" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const TemporaryDirectory work;
        const auto run = runScanTool ({ "--cache", work.get().getChildFile ("cache.json").getFullPathName(), "-t", "3",
                                        fixture (c.module).getFullPathName() },
                                      { { "DISPLAY", c.display } }, 30000);

        EXPECT_EQ (run.status, 1) << run.output;
        EXPECT_TRUE (run.output.contains ("Timed out (1)")) << run.output;
        EXPECT_FALSE (run.output.contains ("waiting for the window")) << run.output;

        // Its own time-out and no more, whatever the display does.
        EXPECT_GE (run.seconds, 3.0);
        EXPECT_LT (run.seconds, 8.0) << run.output;
    }

    // The grab ended with the scanner that held it: the display answers again.
    X11Connection display;
    EXPECT_TRUE (display.open (grabbed.name, juce::Time::getMillisecondCounterHiRes() + 5000.0));
    EXPECT_TRUE (scannersEnded());
}
#endif
