/*
 * Puts a byte count into words, choosing a larger unit only when it divides exactly: 1536 MB stays
 * in megabytes, and 1025 is "1025 bytes".
 */
#include "ScannerLimits.h"

namespace telvor
{

juce::String ScannerLimits::describeBytes (juce::int64 bytes)
{
    constexpr juce::int64 megabyte = 1024 * 1024, gigabyte = 1024 * megabyte;

    if (bytes >= gigabyte && bytes % gigabyte == 0)
        return juce::String (bytes / gigabyte) + " GB";

    if (bytes >= megabyte && bytes % megabyte == 0)
        return juce::String (bytes / megabyte) + " MB";

    return juce::String (bytes) + " bytes";
}

} // namespace telvor
