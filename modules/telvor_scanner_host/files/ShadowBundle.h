#pragma once

#include "../boundary/NativePath.h"
#include "ScannerFolder.h"

#include <juce_core/juce_core.h>

namespace telvor::detail
{

/** A stand-in for a bundle that describes itself, so that a scanner loads its library after
    all: a bundle of the same name, in a folder of the host's, whose every entry is a link to
    the real bundle's, but for its moduleinfo.json, which it leaves out. The folders where a
    description is looked for (the bundle, Contents, Contents/Resources) are made anew even
    where the real bundle has a link in their place, so no description can be reached through
    the stand-in, by any link. JUCE 8's format (the
    scanner's, when it is built on JUCE 8) describes a bundle from that file without loading it;
    through the stand-in it loads the library from its own place, with the rest of the bundle
    beside it.

    Made when constructed and removed when destroyed. Not on Windows, where the module file
    inside a bundle is what a scanner is given, and JUCE 8's format loads it whatever the
    bundle holds. Use it from one thread.
*/
class ShadowBundle
{
public:
    /** Makes the stand-in for the bundle in a folder of its own (ScannerFolder) inside the
        directory, which must exist.
    */
    ShadowBundle (const juce::File& bundle, const juce::File& directory);

    /** Removes the stand-in and its folder; the real bundle is not touched. */
    ~ShadowBundle() = default;

    /** Whether the stand-in could be made, and if not, why. */
    const juce::Result& getResult() const noexcept      { return result; }

    /** The stand-in bundle, to hand a scanner. */
    juce::File getFile() const                          { return folder.getFile().getChildFile (bundle.getFileName()); }

private:
    juce::Result linkAllBut (const NativePath& from, const NativePath& to, int level);

    const juce::File bundle;
    ScannerFolder folder;
    juce::Result result = juce::Result::ok();

    JUCE_DECLARE_NON_COPYABLE (ShadowBundle)
};

} // namespace telvor::detail
