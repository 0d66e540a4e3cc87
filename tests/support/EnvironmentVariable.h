#pragma once

#include <juce_core/juce_core.h>

/** A variable of this process's environment set for a while, as it was again at the end (an
    empty value unsets it). On the test's thread, while no other thread reads the environment.
*/
class EnvironmentVariable
{
public:
    EnvironmentVariable (const char* name, const juce::String& value);
    ~EnvironmentVariable();

    /** Sets a variable for good; empty unsets it. */
    static void set (const char* name, const juce::String& value);

private:
    const char* name;
    juce::String previous;

    JUCE_DECLARE_NON_COPYABLE (EnvironmentVariable)
};
