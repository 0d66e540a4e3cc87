#pragma once

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <vector>

/** Describes a CLAP module as the scanner answers for it: the module is loaded, its entry's
    init() is called with the module's path, every descriptor is read from its plug-in factory
    within the bounds that telvor::ClapModule states, and deinit() is called before it is
    unloaded. No plug-in instance is ever created.

    A descriptor maps onto a juce::PluginDescription as a host expects: name, vendor, version
    and description; its features give the category and isInstrument (the "instrument"
    feature); uniqueId and deprecatedUid are ClapModule::uniqueIdFor() of its id.

    Stateless; describe() runs the module's code and so belongs on the thread a module expects
    its entry to be called on (the message thread).
*/
struct ClapDescriber
{
    /** One descriptor, described. */
    struct Plugin
    {
        juce::PluginDescription description;
        telvor::ScannerMessages::PluginExtras extras;
    };

    /** Loads the module and describes every plug-in in it, as above. Fails, with the reason in
        words, when its init() refuses or it has no plug-in factory. A module that cannot be
        loaded, or has no entry, has no plug-ins, as has one whose factory lists none: why a
        library does not load is the load probe's to find out, alone. An exception from the
        module's code goes on as one of the scanner's own, once deinit() has run.
    */
    static juce::Result describe (const juce::File& module, std::vector<Plugin>& plugins);

    /** The category that a host shows for a feature list: "Instrument", "Effect", "Note Effect",
        "Analyzer", or the first feature; then, after a '|', the first feature that is not one
        of those, when there is one ("Effect|compressor").
    */
    static juce::String categoryFor (const juce::StringArray& features);
};
