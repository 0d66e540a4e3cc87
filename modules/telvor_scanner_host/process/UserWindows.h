#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace telvor::detail
{

/** Tells whether a scanner has a window open for its user: a plug-in that asks for a licence,
    an activation or its content while it is loaded. It looks from the host's side, at the
    windows that the display itself says belong to the scanner's processes, so that nothing a
    plug-in claims about itself counts; a plug-in that does open a window is held by the bound
    on how long a scan may wait for its user (ScannerOptions::userWindowBoundMs).

    On Linux it asks the X server of DISPLAY, through libxcb (loaded when first needed), which
    process owns each window shown (the X-Resource extension's client ids, from the server's
    own record of each connection); a server that cannot say, or no display, is no display.
    On Windows it asks for the visible top-level windows of the processes, on an interactive
    window station only.

    Each look is bounded: at most a few thousand windows are looked at. Use one object from one
    thread at a time.
*/
class UserWindows
{
public:
    /** Connects to the display, if there is one to connect to. */
    UserWindows();
    ~UserWindows();

    /** False when there is no display that a user could see, or it cannot say which process
        owns a window.
    */
    bool isAvailable() const;

    /** True when one of the processes has a window shown on the display. */
    bool anyShownBy (const juce::Array<int>& processIds);

private:
    struct Native;
    std::unique_ptr<Native> native;

    JUCE_DECLARE_NON_COPYABLE (UserWindows)
};

} // namespace telvor::detail
