#include "TestSupport.h"

#include <telvor_scanner_host/boundary/ScannerReplyChecker.h>

using namespace telvor;
using namespace telvor::detail;

// What a PLUG says besides its description reaches the host for a CLAP request only, and a
// reader that knows only the description reads a PLUG with extras as well.
TEST (ScannerReplyChecker, KeepsAPlugsExtrasForClapRequestsOnly)
{
    juce::PluginDescription d;
    d.name = "Synth";
    d.pluginFormatName = "CLAP";
    d.fileOrIdentifier = "/p/S.clap";
    d.uniqueId = ClapModule::uniqueIdFor ("com.example.synth");
    d.category = "Instrument";

    ScannerMessages::PluginExtras extras { "com.example.synth", "1.2.0", { "instrument", "stereo" } };
    const auto message = ScannerMessages::createPlugin (d, extras);

    {
        juce::MemoryInputStream stream (message, false);
        EXPECT_EQ (ScannerMessages::readType (stream), ScannerMessages::pluginType);
        expectSameLinkFields (ScannerMessages::readPlugin (stream), d);
    }

    struct Case { const char* format; bool extrasKept; };

    for (const auto& c : { Case { "CLAP", true }, Case { "VST3", false } })
    {
        SCOPED_TRACE (c.format);
        auto plug = d;
        plug.pluginFormatName = c.format;

        ScannerReplyChecker checker;
        checker.requestSent (ScannerMessages::createScanRequest (c.format, d.fileOrIdentifier));

        ScannerReply reply;
        ASSERT_EQ (checker.check (ScannerMessages::createPlugin (plug, extras), reply), juce::String());
        EXPECT_EQ (reply.extras.pluginId, c.extrasKept ? extras.pluginId : juce::String());
        EXPECT_EQ (reply.extras.features, c.extrasKept ? extras.features : juce::StringArray());
    }

    // The same id gives the same number on every run and machine.
    EXPECT_EQ (ClapModule::uniqueIdFor ("com.example.synth"), ClapModule::uniqueIdFor (juce::String ("com.example.") + "synth"));
    EXPECT_NE (ClapModule::uniqueIdFor ("com.example.synth"), ClapModule::uniqueIdFor ("com.example.synth2"));
    EXPECT_EQ (ClapModule::uniqueIdFor (""), (int) 2166136261u);
}
