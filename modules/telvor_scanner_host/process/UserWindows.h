#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace telvor::detail
{

/** Tells whether a scanner has a window open for its user: a plug-in that asks for a licence,
    an activation or its content while it is loaded. It looks from the host's side, at the
    windows that the display itself says belong to the scanner's processes, so that nothing a
    plug-in claims about itself counts; a plug-in that does open a window is held by the bound
    on how long a scan may wait for its user (ScannerOptions::userWindowBoundMs).

    On Linux it asks the X server of DISPLAY which process owns each window shown (the
    X-Resource extension's client ids, from the server's own record of each connection),
    over a connection of its own whose every call has a deadline (X11Connection): a plug-in
    can grab the server, which then answers no one else, and a server may stop or never have
    answered. On Windows it asks for the visible top-level windows of the processes, on an
    interactive window station only; that asks no other process anything.

    Each look is bounded: at most a few thousand windows are looked at, and on Linux it ends
    by its deadline. Use one object from one thread at a time.
*/
class UserWindows
{
public:
    /** Connects to nothing yet: the first look does, within its deadline. */
    UserWindows();
    ~UserWindows();

    /** True when one of the processes has a window shown on the display, false when none
        has; nothing when there is no display that a user could see, or that can say which
        process owns a window, or when the display did not answer by the deadline (a time on
        juce::Time::getMillisecondCounterHiRes()). After that, the next look connects anew.
    */
    std::optional<bool> anyShownBy (const juce::Array<int>& processIds, double deadlineMs);

private:
    struct Native;
    std::unique_ptr<Native> native;

    JUCE_DECLARE_NON_COPYABLE (UserWindows)
};

} // namespace telvor::detail
