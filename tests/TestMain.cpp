#include "TestSupport.h"

#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    // The in-process comparison scans need the framework set up, with this thread as its
    // message thread, just as the scanner has it.
    juce::ScopedJuceInitialiser_GUI framework;
    testing::InitGoogleTest (&argc, argv);

    // Whatever a test did, it must not leave a scanner of ours running (or unreaped) behind.
    struct NoScannerLeft  : testing::Environment
    {
        void TearDown() override    { EXPECT_TRUE (scannerChildren().isEmpty()); }
    };

    testing::AddGlobalTestEnvironment (new NoScannerLeft());
    return RUN_ALL_TESTS();
}
