#pragma once

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/process/ScannerCoordinator.h>

namespace telvor::detail
{

/** The faults that only tests inject into a coordinator: arguments around the link argument,
    closed standard streams, a start without a link, a coordinator that hangs or vanishes, a
    link that passes messages on late.
*/
struct ScannerCoordinatorTestSeam
{
    using Faults = ScannerCoordinator::Faults;

    static juce::Result launch (ScannerCoordinator& c, const ScannerCoordinator::Options& options, const Faults& faults)
    {
        c.faults = faults;
        return c.launch (options);
    }

    static juce::Result launchUnlinked (ScannerCoordinator& c, const ScannerCoordinator::Options& options, const juce::StringArray& arguments)
    {
        return c.launchUnlinked (options, arguments);
    }

    static void closeLink (ScannerCoordinator& c)      { c.closeLink(); }
    static void stopPinging (ScannerCoordinator& c)    { c.stopPinging(); }

    /** True once the link has said that nothing more will arrive. */
    static bool linkHasEnded (ScannerCoordinator& c)
    {
        const std::lock_guard<std::mutex> l (c.lock);
        return c.linkHasEnded;
    }
};

} // namespace telvor::detail

using Seam = telvor::detail::ScannerCoordinatorTestSeam;
