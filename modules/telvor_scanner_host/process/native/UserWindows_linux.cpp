#include "../UserWindows.h"
#include "X11Connection.h"

namespace telvor::detail
{

struct UserWindows::Native
{
    X11Connection display;
    int resourceOpcode = 0;

    // A server without the X-Resource extension cannot say whose a window is, and never will.
    bool cannotSay = false;

    bool connect (double deadlineMs)
    {
        const auto name = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});

        if (cannotSay || name.isEmpty() || ! display.open (name, deadlineMs))
            return false;

        const auto opcode = display.extensionOpcode ("X-Resource", deadlineMs);

        if (opcode.has_value() && *opcode == 0)
            cannotSay = true;

        if (! opcode.has_value() || *opcode == 0)
        {
            display.close();
            return false;
        }

        resourceOpcode = *opcode;
        return true;
    }

    // Whether one of these windows, shown, is owned by one of the processes.
    std::optional<bool> ownedBy (const std::vector<std::uint32_t>& windows, const juce::Array<int>& processIds, double deadlineMs)
    {
        const auto shown = display.areShown (windows, deadlineMs);

        if (! shown.has_value())
            return std::nullopt;

        std::vector<std::uint32_t> asked;

        for (size_t i = 0; i < shown->size(); ++i)
            if ((*shown)[i])
                asked.push_back (windows[i]);

        const auto owners = display.processIdsOf (asked, resourceOpcode, deadlineMs);

        if (! owners.has_value())
            return std::nullopt;

        return std::any_of (owners->begin(), owners->end(), [&] (int owner) { return owner != 0 && processIds.contains (owner); });
    }
};

UserWindows::UserWindows()  : native (std::make_unique<Native>()) {}

UserWindows::~UserWindows() = default;

std::optional<bool> UserWindows::anyShownBy (const juce::Array<int>& processIds, double deadlineMs)
{
    if (! native->display.isOpen() && ! native->connect (deadlineMs))
        return std::nullopt;

    // The windows at the top, and the ones inside them: a window manager frames each client's
    // window in one of its own.
    const auto top = native->display.childrenOf (native->display.getRoots(), deadlineMs);

    if (! top.has_value())
        return std::nullopt;

    if (const auto found = native->ownedBy (*top, processIds, deadlineMs); ! found.has_value() || *found)
        return found;

    const auto framed = native->display.childrenOf (*top, deadlineMs);

    if (! framed.has_value())
        return std::nullopt;

    return native->ownedBy (*framed, processIds, deadlineMs);
}

} // namespace telvor::detail
