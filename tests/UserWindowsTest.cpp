#include "TestSupport.h"

#include <future>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <X11/Xlib.h>

 // Xlib names a type Status with a macro, as the host names a result's.
 #undef Status
#endif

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
   #else
    // An X server of the test's own, on a display number that the server picks itself.
    class VirtualDisplay
    {
    public:
        VirtualDisplay()
        {
            if (! juce::File ("/usr/bin/Xvfb").existsAsFile()
                 || ! server.start (juce::StringArray { "/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24" },
                                    juce::ChildProcess::wantStdOut))
                return;

            // The server writes its display number once it takes connections.
            juce::String number;
            char c = 0;

            while (number.length() < 8 && server.readProcessOutput (&c, 1) == 1 && c != '\n')
                number += juce::String::charToString ((juce::juce_wchar) (unsigned char) c);

            if (number.isNotEmpty() && number.containsOnly ("0123456789"))
                name = ":" + number;
        }

        ~VirtualDisplay()    { server.kill(); }

        juce::String name;

    private:
        juce::ChildProcess server;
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
}

using UserWindowsTest = ScannerTest;

// A plug-in that opens a window for its user pauses its module's time-out while the window is
// open: answered, it is listed; never answered, it meets the pause's own bound; and with the
// wait turned off, the time-out stands.
TEST_F (UserWindowsTest, APlugInThatAsksItsUserIsWaitedForWithinABound)
{
    VirtualDisplay display;

    if (display.name.isEmpty())
        GTEST_SKIP() << "no virtual display (Xvfb) could be started";

    const DisplayVariable variable (display.name);

    struct Case { const char* what; bool wait; int boundMs; int closeAfterMs; ScanResult::Status status; };
    const Case cases[] =
    {
        // Closed well after the time-out (2 s) would have ended it.
        { "answered",        true,  60000, 5000, ScanResult::Status::ok },
        { "never answered",  true,  3000,  -1,   ScanResult::Status::timedOut },
        { "not waited for",  false, 60000, -1,   ScanResult::Status::timedOut },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TemporaryDirectory work;
        const auto module = moduleToScan (copyBundle (fixtureBundle ("FixtureOpensWindow"), work.get(), "Licence")).getFullPathName();
        const TemporaryDirectory logs;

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

        const auto window = windowOpenedUnder (logs.get(), 20000);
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

        if (! c.wait)
        {
            EXPECT_TRUE (told.empty());
            EXPECT_EQ (result.secondsWaitingForUser, 0.0);
            EXPECT_LT (result.seconds, 10.0);
            continue;
        }

        // The host was told that it waits, and when the window was gone.
        ASSERT_FALSE (told.empty());
        EXPECT_TRUE (told.front().second);
        EXPECT_FALSE (told.back().second);

        if (c.status == ScanResult::Status::ok)
        {
            EXPECT_GE (result.secondsWaitingForUser, 2.0);
        }
        else
        {
            // The bound, and the time-out beside it; never the window's own wish.
            EXPECT_NEAR (result.secondsWaitingForUser, c.boundMs / 1000.0, 0.5);
            EXPECT_TRUE (result.reason.contains ("it waited for its user to answer a window it opened")) << result.reason;
            EXPECT_LT (result.seconds, 15.0);
        }
    }

    EXPECT_TRUE (scannerChildren().isEmpty());
}
