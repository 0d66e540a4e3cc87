#include "app/PluginScannerApplication.h"
#include "app/StandardStreams.h"

static juce::JUCEApplicationBase* createScannerApplication()
{
    return new PluginScannerApplication();
}

int main (int argc, char* argv[])
{
    StandardStreams::ensureOpen();

    juce::JUCEApplicationBase::createInstance = &createScannerApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
