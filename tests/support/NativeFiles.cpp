/*
 * Creates, renames and removes files and folders by direct system calls, with a Windows set and a
 * POSIX set behind the same four signatures. The path goes to the system exactly as NativePath
 * holds it, and a failure comes back as false.
 */
#include "NativeFiles.h"

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using telvor::detail::NativePath;

#if JUCE_WINDOWS
bool createNativeFile (const NativePath& path, const std::string& content)
{
    const auto file = CreateFileW (path.get().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (file == INVALID_HANDLE_VALUE)
        return false;

    DWORD written = 0;
    // A short write counts as failure, because the written length must match; what was written
    // stays on disk.
    const auto ok = WriteFile (file, content.data(), (DWORD) content.size(), &written, nullptr) && written == content.size();
    CloseHandle (file);
    return ok;
}

bool createNativeFolder (const NativePath& path)                    { return CreateDirectoryW (path.get().c_str(), nullptr) != FALSE; }
bool renameNative (const NativePath& from, const NativePath& to)    { return MoveFileW (from.get().c_str(), to.get().c_str()) != FALSE; }
bool removeNativeFile (const NativePath& path)                      { return DeleteFileW (path.get().c_str()) != FALSE; }
#else
bool createNativeFile (const NativePath& path, const std::string& content)
{
    // An existing file is emptied and keeps its mode, as 0600 applies only to a new one.
    const auto fd = ::open (path.get().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    if (fd < 0)
        return false;

    const auto ok = ::write (fd, content.data(), content.size()) == (ssize_t) content.size();
    ::close (fd);
    return ok;
}

bool createNativeFolder (const NativePath& path)                    { return ::mkdir (path.get().c_str(), 0700) == 0; }
// Here an existing target file is replaced, whereas MoveFileW fails on one.
bool renameNative (const NativePath& from, const NativePath& to)    { return ::rename (from.get().c_str(), to.get().c_str()) == 0; }
bool removeNativeFile (const NativePath& path)                      { return ::unlink (path.get().c_str()) == 0; }
#endif
