/*
 * Does the same work as its POSIX counterpart through Win32 handles and searches, with no state
 * between calls. openWithoutFollowing() is the one way to a handle: describe(), realPath() and
 * readTail() each open through it, ask the handle rather than the path, and close it. listNames()
 * and makePrivateFolder() rely on describe() to tell a real folder from a link, and removeTree()
 * reads the top attributes and lets removeEntry() recurse. Failures come back as an empty value,
 * false or a failed Result.
 */
#include "../SafeFiles.h"

#include <windows.h>

namespace telvor::detail
{

namespace
{
    // Bounds the recursion of removeEntry(), where each level keeps a search handle open. A folder
    // at this depth is left, and the folders above it then stay as well.
    constexpr int deepestRemoval = 64;

    // FILETIME counts 100 ns steps from 1601.
    juce::int64 nanosecondsSince1970 (LARGE_INTEGER time)
    {
        // In 100 ns steps: a time 10,000,000 steps past this constant is one second after the
        // start of 1970 and gives 1,000,000,000.
        constexpr juce::int64 from1601To1970 = 116444736000000000LL;
        return (time.QuadPart - from1601To1970) * 100;
    }

    std::wstring widePath (const juce::File& file)
    {
        return NativePath::fromText (file.getFullPathName());
    }

    // Links are followed after all when followLinks is true; the handle is then the target's.
    // Sharing is granted for reading, writing and deleting, so holding the handle does not get in
    // the way of other programs. The caller closes it, unless it is INVALID_HANDLE_VALUE.
    HANDLE openWithoutFollowing (const std::wstring& path, DWORD access, bool followLinks)
    {
        // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened; FILE_FLAG_OPEN_REPARSE_POINT
        // opens a link (a symbolic link or a junction) itself.
        return CreateFileW (path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    }

    // Removes one entry, a folder with what it holds. The attributes must be those of the entry
    // itself and not of a link's target, since they decide whether the folder is entered. True
    // only when this call removed it.
    bool removeEntry (const std::wstring& path, DWORD attributes, int depth)
    {
        // Windows refuses to delete a read-only file, so the attribute goes first; the others are
        // kept.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesW (path.c_str(), attributes & ~(DWORD) FILE_ATTRIBUTE_READONLY);

        // A symbolic link to a file has no directory attribute either, and DeleteFileW removes the
        // link, not its target.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return DeleteFileW (path.c_str()) != FALSE;

        // A link to a folder (a junction or a symbolic link) goes as itself.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        {
            if (depth >= deepestRemoval)
                return false;

            WIN32_FIND_DATAW found {};
            const auto search = FindFirstFileW ((path + L"\\*").c_str(), &found);

            if (search != INVALID_HANDLE_VALUE)
            {
                do
                {
                    const std::wstring name (found.cFileName);

                    // The search already brings each entry's own attributes, so no second look is
                    // needed. The result is not used: an entry that stays makes RemoveDirectoryW
                    // fail below.
                    if (name != L"." && name != L"..")
                        removeEntry (path + L"\\" + name, found.dwFileAttributes, depth + 1);
                }
                while (FindNextFileW (search, &found));

                // Closed before the folder is removed, since an open search still holds the
                // folder.
                FindClose (search);
            }
        }

        return RemoveDirectoryW (path.c_str()) != FALSE;
    }
}

SafeFiles::Entry SafeFiles::describe (const juce::File& path, bool followLinks)
{
    return describe (NativePath (path), followLinks);
}

SafeFiles::Entry SafeFiles::describe (const NativePath& path, bool followLinks)
{
    // Access to the attributes alone is enough here, and can be had for files whose contents may
    // not be read.
    const auto handle = openWithoutFollowing (path.get(), FILE_READ_ATTRIBUTES, followLinks);

    if (handle == INVALID_HANDLE_VALUE)
        return {};

    Entry entry;
    BY_HANDLE_FILE_INFORMATION info {};
    FILE_BASIC_INFO basic {};

    // Two queries, because the time of the last change is only in the second, and the size and the
    // file's identity come from the first. If either fails, the entry keeps its default values.
    if (GetFileInformationByHandle (handle, &info)
         && GetFileInformationByHandleEx (handle, FileBasicInfo, &basic, sizeof (basic)))
    {
        using Kind = Entry::Kind;
        const auto attributes = info.dwFileAttributes;
        // The link test comes first, since a link to a folder carries the directory attribute as
        // well. With links followed, a reparse attribute that is still there does not count as a
        // link.
        entry.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && ! followLinks ? Kind::link
                   : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0                       ? Kind::folder
                   : GetFileType (handle) == FILE_TYPE_DISK                             ? Kind::file
                                                                                        : Kind::other;
        // Widened before the shift, which would otherwise lose the upper half: high 1 and low 5
        // make 4294967301.
        entry.size = ((juce::int64) info.nFileSizeHigh << 32) | info.nFileSizeLow;
        entry.modifiedNs = nanosecondsSince1970 (basic.LastWriteTime);
        entry.changedNs = nanosecondsSince1970 (basic.ChangeTime);
        // The file index is unique within one volume only, so the serial number belongs to the
        // identity.
        entry.device = info.dwVolumeSerialNumber;
        entry.fileId = ((juce::uint64) info.nFileIndexHigh << 32) | info.nFileIndexLow;
    }

    CloseHandle (handle);
    return entry;
}

std::vector<NativePath::Name> SafeFiles::listNames (const NativePath& folder, int maxNames, bool followLinks)
{
    std::vector<NativePath::Name> names;

    // A search for "folder\*" goes through a link without asking, so followLinks has to be settled
    // here, before it starts.
    if (describe (folder, followLinks).kind != Entry::Kind::folder)
        return names;

    WIN32_FIND_DATAW found {};
    const auto search = FindFirstFileW (folder.getChild (L"*").get().c_str(), &found);

    if (search == INVALID_HANDLE_VALUE)
        return names;

    // FindFirstFileW has already fetched the first entry, so the body runs before the next fetch.
    // The count is tested first, so nothing more is read once the limit is reached.
    do
    {
        const std::wstring name (found.cFileName);

        if (name != L"." && name != L"..")
            names.push_back (name);
    }
    while ((int) names.size() < maxNames && FindNextFileW (search, &found));

    FindClose (search);
    return names;
}

NativePath::Name SafeFiles::realPath (const NativePath& path)
{
    // The name the system gives the file it opens, links and junctions followed: the
    // standard library's would turn the name into text first, and fail on one that is not.
    const auto handle = openWithoutFollowing (path.get(), FILE_READ_ATTRIBUTES, true);

    if (handle == INVALID_HANDLE_VALUE)
        return {};

    std::wstring real (MAX_PATH, L'\0');
    auto length = GetFinalPathNameByHandleW (handle, real.data(), (DWORD) real.size(), FILE_NAME_NORMALIZED);

    // On success the length leaves out the terminating null and is less than the buffer; when the
    // buffer is too small, it is the size needed, and a second call follows with room for that.
    if (length >= real.size())
    {
        real.resize (length + 1);
        length = GetFinalPathNameByHandleW (handle, real.data(), (DWORD) real.size(), FILE_NAME_NORMALIZED);
    }

    CloseHandle (handle);
    // Cuts the buffer to the name. A failed call gives length 0, and a name that outgrew the
    // second buffer is dropped too, so both come back empty.
    real.resize (length < real.size() ? length : 0);
    return real;
}

juce::StringArray SafeFiles::listFolder (const juce::File& folder, int maxNames, bool followLinks)
{
    juce::StringArray names;

    // maxNames limits the names read, not those returned: names that are not text use up places
    // and are then left out.
    for (const auto& name : listNames (NativePath (folder), maxNames, followLinks))
        if (NativePath::isText (name))
            names.add (juce::String (name.c_str()));

    return names;
}

juce::MemoryBlock SafeFiles::readTail (const juce::File& file, size_t maxBytes, bool followLinks)
{
    const auto handle = openWithoutFollowing (widePath (file), GENERIC_READ, followLinks);

    if (handle == INVALID_HANDLE_VALUE)
        return {};

    juce::MemoryBlock tail;
    BY_HANDLE_FILE_INFORMATION info {};

    // Checked on the open handle, so what is examined is what is read. Without followLinks a link
    // was opened as itself, still has its reparse attribute, and gives an empty block.
    if (GetFileType (handle) == FILE_TYPE_DISK && GetFileInformationByHandle (handle, &info)
         && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
         && (followLinks || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0))
    {
        const auto size = ((juce::uint64) info.nFileSizeHigh << 32) | info.nFileSizeLow;
        // 5,000 bytes with maxBytes 4,096 start at 904; a file of 4,096 or less is read from 0.
        const auto start = size > maxBytes ? size - maxBytes : 0;
        LARGE_INTEGER position;
        position.QuadPart = (LONGLONG) start;
        tail.setSize ((size_t) (size - start));
        DWORD got = 0;

        if (! SetFilePointerEx (handle, position, nullptr, FILE_BEGIN)
             || ! ReadFile (handle, tail.getData(), (DWORD) tail.getSize(), &got, nullptr))
            got = 0;

        // Cut to the bytes that arrived: fewer than asked for if the file shrank, none if the seek
        // or the read failed.
        tail.setSize (got);
    }

    CloseHandle (handle);
    return tail;
}

juce::Result SafeFiles::makePrivateFolder (const juce::File& folder)
{
    // A folder under the user's own profile (the temporary folder, the local application
    // data) is the user's alone; what is checked here is that nothing else took its place.
    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not use " + folder.getFullPathName() + " as a private folder: " + reason);
    };

    if (const auto made = folder.createDirectory(); made.failed())
        return fail (made.getErrorMessage());

    // createDirectory() is also content with a link to a folder, so the check must not follow
    // links.
    if (describe (folder, false).kind != Entry::Kind::folder)
        return fail ("something that is not a folder (a link or a file) is in its place");

    return juce::Result::ok();
}

bool SafeFiles::removeTree (const juce::File& folder)
{
    // These are the attributes of a link itself, not of its target, so a link given as the top
    // folder goes without its target being emptied.
    const auto attributes = GetFileAttributesW (widePath (folder).c_str());

    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;

    return removeEntry (widePath (folder), attributes, 0);
}

} // namespace telvor::detail
