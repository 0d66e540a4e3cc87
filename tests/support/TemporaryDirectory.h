#pragma once

#include <juce_core/juce_core.h>

/** A directory of its own for one test, removed again at the end. One thread. */
class TemporaryDirectory
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();

    const juce::File& get() const noexcept   { return directory; }

    /** The scanner log files in the directory. */
    juce::Array<juce::File> logFiles() const;

private:
    juce::File directory;
};
