/*
 * Gives a scanner a uniquely named folder with a lock file beside it, and clears away such folders
 * once nobody holds them. The lock is taken before the folder is made and, unless the folder is
 * kept, let go only after it is deleted, so pruning can treat a lock it manages to take as proof
 * of disuse.
 */
#include "ScannerFolder.h"

#include "../boundary/SafeFiles.h"

#include <atomic>

namespace telvor::detail
{

namespace
{
    constexpr auto folderPrefix = "scanner-";
    constexpr auto lockSuffix = ".lock";
    constexpr int maxNameAttempts = 100;

    // Shared by the whole process, so two folders named in the same millisecond still differ.
    std::atomic<int> folderCounter { 0 };
}

ScannerFolder::ScannerFolder (const juce::File& directory)
{
    // Locked before it is made, so that no prune ever sees it unlocked; a name that another
    // process took in the same millisecond is passed over.
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt)
    {
        folder = directory.getChildFile (folderPrefix + juce::String (juce::Time::getCurrentTime().toMilliseconds())
                                         + "-" + juce::String (++folderCounter));
        lock = std::make_unique<FileLock> (folder);

        switch (lock->tryTake())
        {
            case FileLock::Attempt::busy:
                continue;

            case FileLock::Attempt::failed:
                result = juce::Result::fail ("could not make a scanner's folder in " + directory.getFullPathName() + ": " + lock->getError());
                lock.reset();
                return;

            case FileLock::Attempt::taken:
                break;
        }

        // A kept folder outlives its lock, so holding the lock does not prove that the name is
        // free.
        if (SafeFiles::describe (folder, false).kind != SafeFiles::Entry::Kind::missing)
            continue;

        result = SafeFiles::makePrivateFolder (folder);

        if (result.failed())
            lock->removeAndRelease();

        return;
    }

    result = juce::Result::fail ("could not make a scanner's folder in " + directory.getFullPathName() + ": every name tried was taken");
}

ScannerFolder::~ScannerFolder()
{
    if (kept || lock == nullptr || result.failed())
        return;

    // Deleted while the lock is still held, or a prune could take the lock and work on the same
    // tree.
    SafeFiles::removeTree (folder);
    lock->removeAndRelease();
}

void ScannerFolder::keep()
{
    kept = true;
    // This closes the lock but leaves its file behind, free for a later prune to take.
    lock.reset();
}

bool ScannerFolder::isFolderName (const juce::String& name)
{
    // scanner-<milliseconds>-<count>, as made above, and nothing else.
    const auto rest = name.fromFirstOccurrenceOf (folderPrefix, false, false);
    const auto first = rest.upToFirstOccurrenceOf ("-", false, false);
    const auto second = rest.fromFirstOccurrenceOf ("-", false, false);

    // The prefix is tested again because the search above finds it anywhere: "my-scanner-1-2" also
    // yields 1 and 2. "scanner-12-3-4" fails, as its second part is "3-4".
    return name.startsWith (folderPrefix) && first.isNotEmpty() && second.isNotEmpty()
            && first.containsOnly ("0123456789") && second.containsOnly ("0123456789");
}

void ScannerFolder::pruneUnused (const juce::File& directory, const std::set<juce::File>& keptFolders, int maxNames)
{
    for (const auto& name : SafeFiles::listFolder (directory, maxNames))
    {
        // A folder, or a lock whose folder went first (a run killed in between).
        const auto folderName = name.endsWith (lockSuffix) ? name.dropLastCharacters ((int) std::strlen (lockSuffix)) : name;
        const auto candidate = directory.getChildFile (folderName);

        if (! isFolderName (folderName) || keptFolders.count (candidate) != 0)
            continue;

        // While the folder exists, its own entry in the listing deals with it, not its lock's.
        if (name != folderName && SafeFiles::describe (candidate, false).kind != SafeFiles::Entry::Kind::missing)
            continue;

        FileLock inUse (candidate);

        if (inUse.tryTake() != FileLock::Attempt::taken)
            continue;

        SafeFiles::removeTree (candidate);
        inUse.removeAndRelease();
    }
}

} // namespace telvor::detail
