/*
 * Looks at, lists, reads and removes files and folders through plain POSIX calls, keeping no state
 * between them. Both describe() overloads end in entryFrom(), listFolder() is listNames() with the
 * names that are not text left out, and removeTree() opens the parent folder and hands over to the
 * recursive removeAt(). In readTail() and makePrivateFolder() the check and the use go through one
 * open descriptor, so a name that is swapped in between does not change what is acted on. Failures
 * come back as an empty value, false or a failed Result.
 */
#include "../SafeFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telvor::detail
{

namespace
{
    // Each level of removeAt() holds a descriptor and a stack frame, and this caps both. With the
    // top folder at depth 0, a folder at depth 64 stays, and so do the folders above it, since
    // they are not empty.
    constexpr int deepestRemoval = 64;

    juce::int64 nanoseconds (const timespec& t)
    {
        // The cast comes first, so that the product is computed in 64 bits whatever the width of
        // time_t: 2 s and 5 ns give 2000000005.
        return (juce::int64) t.tv_sec * 1000000000 + t.tv_nsec;
    }

    SafeFiles::Entry entryFrom (const struct stat& info)
    {
        using Kind = SafeFiles::Entry::Kind;
        SafeFiles::Entry entry;
        // A link shows up here only when info came from lstat(); stat() has already gone on to the
        // target.
        entry.kind = S_ISREG (info.st_mode) ? Kind::file
                   : S_ISDIR (info.st_mode) ? Kind::folder
                   : S_ISLNK (info.st_mode) ? Kind::link
                                            : Kind::other;
        entry.size = (juce::int64) info.st_size;
        entry.modifiedNs = nanoseconds (info.st_mtim);
        entry.changedNs = nanoseconds (info.st_ctim);
        // An inode number is unique within its device only, so it takes both fields to tell two
        // files apart.
        entry.device = (juce::uint64) info.st_dev;
        entry.fileId = (juce::uint64) info.st_ino;
        return entry;
    }

    // Removes name from the open folder parent, emptying it first if it is a folder. Each step
    // goes through a descriptor, so a folder further up that is renamed or replaced meanwhile does
    // not lead the removal elsewhere. True when the name is gone, even if it was gone before.
    bool removeAt (int parent, const char* name, int depth)
    {
        const auto fd = openat (parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

        // Not a folder (a file, or a link to anything): the name itself goes.
        if (fd < 0)
            return (errno == ENOTDIR || errno == ELOOP) ? unlinkat (parent, name, 0) == 0 : errno == ENOENT;

        // Tested after the open, so that files and links at this depth still go; only folders are
        // refused.
        if (depth >= deepestRemoval)
        {
            ::close (fd);
            return false;
        }

        // On success the stream owns fd and closedir() closes it; only when this fails is fd still
        // ours to close.
        if (auto* folder = fdopendir (fd))
        {
            // The results for the entries are not looked at: one that stays keeps the folder from
            // being empty, and the removal at the end then fails and reports it.
            while (auto* entry = readdir (folder))
                if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
                    removeAt (dirfd (folder), entry->d_name, depth + 1);

            closedir (folder);
        }
        else
        {
            ::close (fd);
        }

        return unlinkat (parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
}

SafeFiles::Entry SafeFiles::describe (const juce::File& path, bool followLinks)
{
    return describe (NativePath (path), followLinks);
}

SafeFiles::Entry SafeFiles::describe (const NativePath& path, bool followLinks)
{
    struct stat info {};
    const auto* text = path.get().c_str();

    // A failure of any kind, not just a missing file, gives a default Entry.
    if ((followLinks ? stat (text, &info) : lstat (text, &info)) != 0)
        return {};

    return entryFrom (info);
}

std::vector<NativePath::Name> SafeFiles::listNames (const NativePath& folder, int maxNames, bool followLinks)
{
    std::vector<NativePath::Name> names;
    // followLinks is about the folder itself; links inside it are listed by name either way.
    const auto fd = ::open (folder.get().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));

    if (fd < 0)
        return names;

    if (auto* listing = fdopendir (fd))
    {
        while ((int) names.size() < maxNames)
        {
            auto* entry = readdir (listing);

            // Null means the end or a read error; in both cases the names gathered so far are
            // returned.
            if (entry == nullptr)
                break;

            if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
                names.emplace_back (entry->d_name);
        }

        closedir (listing);
    }
    else
    {
        ::close (fd);
    }

    return names;
}

NativePath::Name SafeFiles::realPath (const NativePath& path)
{
    // Given a null buffer, realpath() allocates the result itself, hence the free() below.
    char* real = ::realpath (path.get().c_str(), nullptr);

    if (real == nullptr)
        return {};

    NativePath::Name result (real);
    std::free (real);
    return result;
}

juce::StringArray SafeFiles::listFolder (const juce::File& folder, int maxNames, bool followLinks)
{
    juce::StringArray names;

    // The limit counts names before the filter: with maxNames 10 and two names that are not text
    // among the ten, eight come back.
    for (const auto& name : listNames (NativePath (folder), maxNames, followLinks))
        if (NativePath::isText (name))
            names.add (juce::String::fromUTF8 (name.data(), (int) name.size()));

    return names;
}

juce::MemoryBlock SafeFiles::readTail (const juce::File& file, size_t maxBytes, bool followLinks)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both matter because the kind of file is
    // known only after the open.
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));

    if (fd < 0)
        return {};

    juce::MemoryBlock tail;
    struct stat info {};

    if (fstat (fd, &info) == 0 && S_ISREG (info.st_mode))
    {
        const auto size = (size_t) info.st_size;
        // With 100 bytes and maxBytes 30, reading starts at 70; with 20 bytes it starts at 0 and
        // takes them all.
        const auto start = size > maxBytes ? size - maxBytes : 0;
        tail.setSize (size - start);
        const auto got = pread (fd, tail.getData(), tail.getSize(), (off_t) start);
        // The file may have shrunk since fstat(), so the block is cut to what was really read; an
        // error leaves it empty.
        tail.setSize (got > 0 ? (size_t) got : 0);
    }

    ::close (fd);
    return tail;
}

juce::Result SafeFiles::makePrivateFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not use " + path + " as a private folder: " + reason);
    };

    const auto parent = folder.getParentDirectory();

    if (! parent.isDirectory())
        if (const auto made = parent.createDirectory(); made.failed())
            return fail (made.getErrorMessage());

    // EEXIST is not a failure yet: whatever is there already goes through the same checks below.
    if (mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return fail (strerror (errno));

    // Looked at through a descriptor that did not follow a link, so that what is checked is
    // what gets its mode set.
    const auto fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    if (fd < 0)
        return fail (errno == ELOOP || errno == ENOTDIR ? "something that is not a folder (a link or a file) is in its place"
                                                        : juce::String (strerror (errno)));

    struct stat info {};
    juce::String problem;

    // The owner is checked before the mode is touched. A mode of 0755 has 055 left after the mask
    // and is set to 0700; one of 0700 has nothing left and stays as it is.
    if (fstat (fd, &info) != 0)
        problem = strerror (errno);
    else if (info.st_uid != geteuid())
        problem = "it belongs to another user (uid " + juce::String ((int) info.st_uid) + ")";
    else if ((info.st_mode & 077) != 0 && fchmod (fd, 0700) != 0)
        problem = "its mode could not be set to 0700: " + juce::String (strerror (errno));

    ::close (fd);
    return problem.isEmpty() ? juce::Result::ok() : fail (problem);
}

bool SafeFiles::removeTree (const juce::File& folder)
{
    const auto parent = ::open (folder.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    // Without the parent there is nothing to work from, so this succeeds only if the folder is not
    // there either.
    if (parent < 0)
        return ! folder.exists();

    const auto removed = removeAt (parent, folder.getFileName().toRawUTF8(), 0);
    ::close (parent);
    return removed;
}

} // namespace telvor::detail
