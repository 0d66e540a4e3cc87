#pragma once

#include <juce_core/juce_core.h>

/** Keeps the shared libraries that a plug-in module brings with it loaded once the module has
    been scanned and closed, for the rest of the scanner's life; the module itself is still
    unloaded within its own scan. Without it, every module closed takes its libraries with it
    (a GUI toolkit, GL, an FFT library), and the next module that needs them loads and links
    them again: a cost that an in-process scan, where they stay, does not pay. The scanner is
    replaced after a number of modules, so what it keeps is bounded.

    Made before the format loads the module and released after the format has closed it, on
    the thread that scans (the message thread). Linux VST3 bundles and CLAP modules only;
    elsewhere it does nothing.
*/
class ModuleLibraryPin
{
public:
    /** Opens the bundle's library (or the CLAP module) as it will be opened to be scanned, so
        that closing it there leaves it loaded until release(). Nothing when the bundle has no library for this
        machine, or it does not load (the format then reports why).
    */
    explicit ModuleLibraryPin (const juce::String& bundlePath);

    /** Calls release(). */
    ~ModuleLibraryPin();

    /** Keeps every library loaded now, other than the module's own, loaded for good, then
        closes the module's own: its unloading runs here, within the module's scan.
    */
    void release();

private:
    void* module = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ModuleLibraryPin)
};
