#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace telvor::detail
{

/** The texts that a Windows child process is started with and ended by: its command line, as
    the C run-time splits it back into arguments, its environment block, and the words for a
    system error or an exit code. Stateless; any thread.
*/
struct WindowsChildText
{
    /** Appends one argument to a command line, quoted and escaped where the run-time needs it. */
    static void appendQuotedArgument (std::wstring& commandLine, const std::wstring& argument);

    /** This process's environment with the overrides applied (an empty value removes a
        variable), sorted as CreateProcessW wants it.
    */
    static std::wstring environmentBlock (const std::map<juce::String, juce::String>& overrides);

    /** What the system says an error code means. */
    static juce::String systemErrorText (unsigned long error);

    /** An exit code in words: a crash's exception, abort's status 3, or the status itself. */
    static juce::String describeExitCode (unsigned long code);
};

} // namespace telvor::detail
