#include "../UserWindows.h"

#include <windows.h>

namespace telvor::detail
{

namespace
{
    constexpr int maxWindowsLooked = 4096;

    struct WindowSearch
    {
        const juce::Array<int>* processIds = nullptr;
        bool found = false;
        int looked = 0;
    };

    BOOL CALLBACK lookAt (HWND window, LPARAM context)
    {
        auto& search = *reinterpret_cast<WindowSearch*> (context);

        if (++search.looked > maxWindowsLooked)
            return FALSE;

        DWORD owner = 0;
        GetWindowThreadProcessId (window, &owner);

        if (IsWindowVisible (window) && search.processIds->contains ((int) owner))
        {
            search.found = true;
            return FALSE;
        }

        return TRUE;
    }
}

struct UserWindows::Native
{
    bool interactive = false;
};

UserWindows::UserWindows()  : native (std::make_unique<Native>())
{
    // A service's window station is not shown to anyone: nobody could answer a window there.
    USEROBJECTFLAGS flags {};

    if (const auto station = GetProcessWindowStation())
        native->interactive = GetUserObjectInformationW (station, UOI_FLAGS, &flags, sizeof (flags), nullptr)
                               && (flags.dwFlags & WSF_VISIBLE) != 0;
}

UserWindows::~UserWindows() = default;

std::optional<bool> UserWindows::anyShownBy (const juce::Array<int>& processIds, double)
{
    // EnumWindows lists what the window manager holds, without asking any window's owner:
    // a hung process cannot hold it, and the count of windows looked at bounds it.
    if (! native->interactive)
        return std::nullopt;

    WindowSearch search;
    search.processIds = &processIds;
    EnumWindows (lookAt, reinterpret_cast<LPARAM> (&search));
    return std::optional<bool> (search.found);
}

} // namespace telvor::detail
