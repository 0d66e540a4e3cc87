#pragma once

#include "FileLock.h"

#include <juce_core/juce_core.h>

#include <set>

namespace telvor::detail
{

/** A folder of the host's for one scanner, in a log directory: the scanner's log and temporary
    folder, or the folder of a stand-in bundle (ShadowBundle). Named scanner-<time>-<count> and
    private to this user, it is locked (FileLock, scanner-<time>-<count>.lock beside it) for as
    long as it is in use, so that a run that prunes the directory, in this process or another,
    leaves it alone. Runs that share a log directory keep out of each other's way.

    Removed when destroyed, unless kept (a scanner that died left its log in it). Use it from
    one thread at a time.
*/
class ScannerFolder
{
public:
    /** Makes a new folder in the directory, which must exist; see getResult(). */
    explicit ScannerFolder (const juce::File& directory);

    /** Removes the folder, unless it was kept. */
    ~ScannerFolder();

    /** Whether the folder could be made, and if not, why. */
    const juce::Result& getResult() const noexcept     { return result; }

    /** The folder. */
    const juce::File& getFile() const noexcept          { return folder; }

    /** Keeps the folder and what is in it once this object is gone, and lets the lock go: a
        later prune may remove it when nothing points to it any more.
    */
    void keep();

    /** True for the name of a folder that this class makes: what pruning may remove, and
        nothing else.
    */
    static bool isFolderName (const juce::String& name);

    /** Removes the folders in the directory that nobody uses (whose lock can be taken) and
        that are not in kept, never through a link; looks at most at maxNames names.
    */
    static void pruneUnused (const juce::File& directory, const std::set<juce::File>& kept, int maxNames);

private:
    juce::File folder;
    std::unique_ptr<FileLock> lock;
    juce::Result result = juce::Result::ok();
    bool kept = false;

    JUCE_DECLARE_NON_COPYABLE (ScannerFolder)
};

} // namespace telvor::detail
