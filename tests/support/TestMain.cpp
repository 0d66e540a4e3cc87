#include "TestSupport.h"

#include <juce_events/juce_events.h>

#if ! JUCE_WINDOWS
int holdADaemon (const juce::File& folder, bool usePidNamespace);
#endif

int main (int argc, char** argv)
{
   #if ! JUCE_WINDOWS
    // A host of its own, for the test that kills one (ScannerContainment).
    if (argc == 4 && juce::String (argv[1]) == "--hold-a-daemon")
        return holdADaemon (juce::File (argv[2]), juce::String (argv[3]) == "namespace");
   #endif

    // The in-process comparison scans need the framework set up, with this thread as its
    // message thread, just as the scanner has it.
    juce::ScopedJuceInitialiser_GUI framework;
    testing::InitGoogleTest (&argc, argv);

    // Whatever a test did, it must not leave a scanner of ours running (or unreaped) behind.
    struct NoScannerLeft  : testing::Environment
    {
        void TearDown() override    { EXPECT_TRUE (scannersEnded()); }
    };

    testing::AddGlobalTestEnvironment (new NoScannerLeft());
    return RUN_ALL_TESTS();
}
