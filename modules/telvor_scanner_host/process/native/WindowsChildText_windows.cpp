#include "WindowsChildText.h"
#include "../../boundary/NativePath.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace telvor::detail
{

// How the C run-time of the child splits its command line back into arguments: an
// argument with a blank, a tab or a quote goes in quotes, a quote inside it is escaped,
// and backslashes are doubled only where they come before a quote.
void WindowsChildText::appendQuotedArgument (std::wstring& commandLine, const std::wstring& argument)
{
    if (! commandLine.empty())
        commandLine += L' ';

    if (! argument.empty() && argument.find_first_of (L" \t\n\v\"") == std::wstring::npos)
    {
        commandLine += argument;
        return;
    }

    commandLine += L'"';

    for (auto it = argument.begin();; ++it)
    {
        size_t backslashes = 0;

        while (it != argument.end() && *it == L'\\')
        {
            ++it;
            ++backslashes;
        }

        if (it == argument.end())
        {
            commandLine.append (backslashes * 2, L'\\');
            break;
        }

        if (*it == L'"')
        {
            commandLine.append (backslashes * 2 + 1, L'\\');
            commandLine += L'"';
        }
        else
        {
            commandLine.append (backslashes, L'\\');
            commandLine += *it;
        }
    }

    commandLine += L'"';
}

// Our environment with the overrides applied, as the block CreateProcessW takes. Names on
// Windows are compared without regard to case.
std::wstring WindowsChildText::environmentBlock (const std::map<juce::String, juce::String>& overrides)
{
    std::vector<std::wstring> entries;

    if (auto* block = GetEnvironmentStringsW())
    {
        for (auto* entry = block; *entry != 0; entry += wcslen (entry) + 1)
        {
            const std::wstring text (entry);
            // Entries such as "=C:=C:\" name a drive's current folder; they start with '='.
            const auto name = juce::String (text.substr (0, text.find (L'=', 1)).c_str());
            const bool overridden = std::any_of (overrides.begin(), overrides.end(),
                                                 [&] (const auto& o) { return o.first.equalsIgnoreCase (name); });

            if (! overridden)
                entries.push_back (text);
        }

        FreeEnvironmentStringsW (block);
    }

    for (const auto& [name, value] : overrides)
        if (value.isNotEmpty())
            entries.push_back (NativePath::fromText (name + "=" + value));

    std::sort (entries.begin(), entries.end(), [] (const std::wstring& a, const std::wstring& b)
    {
        return _wcsicmp (a.c_str(), b.c_str()) < 0;
    });

    std::wstring block;

    for (const auto& e : entries)
        block.append (e).push_back (L'\0');

    block.push_back (L'\0');
    return block;
}

juce::String WindowsChildText::systemErrorText (unsigned long error)
{
    wchar_t* text = nullptr;
    FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                    nullptr, error, 0, reinterpret_cast<LPWSTR> (&text), 0, nullptr);
    const auto result = text != nullptr ? juce::String (text).trim() : "error " + juce::String ((juce::int64) error);
    LocalFree (text);
    return result;
}

juce::String WindowsChildText::describeExitCode (unsigned long code)
{
    struct Known { DWORD code; const char* name; };

    static const Known known[] =
    {
        { 0xC0000005, "access violation" },
        { 0xC00000FD, "stack overflow" },
        { 0xC0000409, "stack buffer overrun" },
        { 0xC000001D, "illegal instruction" },
        { 0xC0000096, "privileged instruction" },
        { 0xC0000094, "integer division by zero" },
        { 0xC0000095, "integer overflow" },
        { 0xC000008E, "floating-point division by zero" },
        { 0xC0000006, "in-page error" },
        { 0xC0000017, "out of memory" },
        { 0xC0000374, "heap corruption" },
        { 0xC0000135, "a DLL it needs was not found" },
        { 0xC0000142, "a DLL failed to initialise" },
        { 0xC000013A, "interrupted by Ctrl-C or Ctrl-Break" },
        { 0x80000003, "breakpoint" },
        { 0xE06D7363, "unhandled C++ exception" },
    };

    for (const auto& k : known)
        if (k.code == code)
            return juce::String (k.name) + " (0x" + juce::String::toHexString ((juce::int64) code).toUpperCase() + ")";

    // The C run-time's abort() ends the process with exit status 3.
    if (code == 3)
        return "exit status 3 (abort)";

    if ((code & 0xF0000000) == 0xC0000000)
        return "exception 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase();

    return "exit status " + juce::String ((juce::int64) code);
}

} // namespace telvor::detail
