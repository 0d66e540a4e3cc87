#pragma once

#include <juce_core/juce_core.h>

/** Scans the folders with the framework's own plug-in list, the way the README sets one up:
    our formats added, our scanner installed with the list known, the scanner beside this
    program. Prints what the list holds then: "listed N, blacklisted M", and each format's
    count. Exit status 0 when something was listed and nothing blacklisted. On the message
    thread.
*/
int scanWithTheList (const juce::StringArray& folders);
