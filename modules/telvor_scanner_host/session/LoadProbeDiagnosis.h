#pragma once

#include "../types/ScanResult.h"
#include "../types/ScannerOptions.h"
#include "../process/ScannerCoordinator.h"

#include <functional>

namespace telvor::detail
{

/** Why a fresh scanner found no plug-ins in a module, which the scanner cannot tell: the
    module's library is loaded once more, alone, by the scanner executable in its probe role
    (LibraryProbe), held and bounded as a scanner is. A library that the system cannot load (a
    library it needs is missing, the wrong architecture) is then the module's failure, in the
    loader's own words; what else the probe found goes into the result's diagnosis.

    Stateless; on the scanning thread.
*/
struct LoadProbeDiagnosis
{
    /** Probes the module as it was asked about (asked), at most timeoutMs long (<= 0: a
        minute). Returns why its library could not be loaded, or nothing when it could be (or
        the probe could not say); sets the result's diagnosis to what else it found. running is
        told of the probe once it runs, and of nullptr when it has ended, so that a cancel can
        kill it meanwhile.
    */
    static juce::String explain (const ScannerOptions& options, ScanResult& result, const juce::String& asked, int timeoutMs,
                                 const std::function<void (ScannerCoordinator*)>& running);

    /** The longest a probe may take: loading a library alone takes no longer than scanning it. */
    static constexpr int longestMs = 60000;
};

} // namespace telvor::detail
