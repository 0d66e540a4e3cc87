#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

namespace telvor::detail
{

/** Tells a scanning thread that the modal window that was in front when its file's scan began
    has been closed since: how a user cancels PluginListComponent's scan. From JUCE 8.0.9 the
    list's Cancel only stops handing out files, so a thread stuck in a module would hold the
    scan until its time-out; the closed window is the one sign of the Cancel that a scan in
    progress can see.

    Made and asked on the scanning thread. The window is looked at on the message thread, by
    messages posted there, so the scanning thread never waits for it. Made on the message
    thread itself, or where no message loop runs, it never says closed.
*/
class ScanWindowWatch
{
public:
    /** Looks at which window is in front, soon, on the message thread. Scanning thread. */
    ScanWindowWatch();

    /** True once the window that was in front at the start is no longer modal (or is gone).
        Asks the message thread to look again, at most every 100 ms. Scanning thread.
    */
    bool windowClosed();

private:
    struct State;

    void look();

    std::shared_ptr<State> state;
    double lastLook = 0;

    JUCE_DECLARE_NON_COPYABLE (ScanWindowWatch)
};

} // namespace telvor::detail
