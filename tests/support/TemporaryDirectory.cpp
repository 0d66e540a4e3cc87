#include "TemporaryDirectory.h"

#include <telvor_scanner_host/boundary/SafeFiles.h>

TemporaryDirectory::TemporaryDirectory()
{
    directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getNonexistentChildFile ("telvor-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()), {}, false);
    directory.createDirectory();
}

TemporaryDirectory::~TemporaryDirectory()
{
    // A test may leave names in it that the framework's own listing cannot read.
    telvor::detail::SafeFiles::removeTree (directory);
}

juce::Array<juce::File> TemporaryDirectory::logFiles() const
{
    return directory.findChildFiles (juce::File::findFiles, false, "telvor_scanner_*.log");
}
