#pragma once

#include "NativePath.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace telvor::detail
{

/** File operations for places that code we do not trust can reach: a scanner's log folder
    (its temporary folder, which the plug-in can fill), the inside of a bundle, and the folders
    that are pruned. A link is never followed unless asked, nothing but a regular file is
    opened for reading (a FIFO or a device in its place would block or never end), and what
    is read or walked is bounded.

    Stateless; any thread.
*/
struct SafeFiles
{
    /** What a path names. */
    struct Entry
    {
        enum class Kind { missing, file, folder, link, other };

        Kind kind = Kind::missing;
        juce::int64 size = 0;
        juce::int64 modifiedNs = 0;    ///< modification time, in nanoseconds since 1970
        juce::int64 changedNs = 0;     ///< change time (not settable by hand), likewise
        juce::uint64 device = 0, fileId = 0;
    };

    /** Looks at a path, without following a link in its place unless followLinks is set. */
    static Entry describe (const juce::File& path, bool followLinks);
    static Entry describe (const NativePath& path, bool followLinks);

    /** The names in a folder (not "." and ".."), as the system spells them, whatever they
        are: at most maxNames of them. Empty when the path is not a folder, or is a link and
        followLinks is not set.
    */
    static std::vector<NativePath::Name> listNames (const NativePath& folder, int maxNames, bool followLinks = false);

    /** The path with every link in it resolved, as the system spells it; empty when it does
        not exist.
    */
    static NativePath::Name realPath (const NativePath& path);

    /** The names in a folder that are text (those that are not are passed over), as
        listNames() finds them.
    */
    static juce::StringArray listFolder (const juce::File& folder, int maxNames, bool followLinks = false);

    /** At most the last maxBytes bytes of a regular file; empty for anything else (a FIFO, a
        device, a folder, and a link unless followLinks is set), without blocking.
    */
    static juce::MemoryBlock readTail (const juce::File& file, size_t maxBytes, bool followLinks = false);

    /** Makes a folder (and any missing parents) that only the current user can enter: made
        with mode 0700, or, when it is there already, checked to be a folder and not a link,
        owned by this user (on Linux), and given mode 0700. The result says what is wrong.
    */
    static juce::Result makePrivateFolder (const juce::File& folder);

    /** Writes text to a file through a temporary file beside it, so a reader never sees half
        of it. On failure the file is unchanged and the result says which file and why (the
        path is a folder, its folder does not exist, the system's reason).
    */
    static juce::Result writeAtomically (const juce::File& file, const juce::String& text);

    /** Removes a folder and everything in it. A link, in its place or anywhere inside, is
        removed itself, never what it points to; the walk goes at most 64 levels deep. True
        if the folder is gone.
    */
    static bool removeTree (const juce::File& folder);
};

} // namespace telvor::detail
