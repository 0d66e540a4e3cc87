/*
 * Changes an environment variable and puts the earlier value back on destruction, both through
 * set(), so one that was unset or empty before ends up unset.
 */
#include "EnvironmentVariable.h"

#include <cstdlib>

// Only the pointer n is kept, so its text must outlive the object.
EnvironmentVariable::EnvironmentVariable (const char* n, const juce::String& value)
    : name (n), previous (juce::SystemStats::getEnvironmentVariable (n, {}))
{
    set (name, value);
}

EnvironmentVariable::~EnvironmentVariable()
{
    set (name, previous);
}

void EnvironmentVariable::set (const char* variable, const juce::String& value)
{
   #if JUCE_WINDOWS
    _wputenv_s (juce::String (variable).toWideCharPointer(), value.toWideCharPointer());
   #else
    if (value.isEmpty())
        unsetenv (variable);
    else
        setenv (variable, value.toRawUTF8(), 1);
   #endif
}
