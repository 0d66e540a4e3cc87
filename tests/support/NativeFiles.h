#pragma once

#include <telvor_scanner_host/boundary/NativePath.h>

#include <string>

/*  File operations on paths as the system spells them, which need not be text: the standard
    library's own turn a name into text first on Windows, and fail on one that is not. Any
    thread.
*/
bool createNativeFile (const telvor::detail::NativePath& path, const std::string& content);
bool createNativeFolder (const telvor::detail::NativePath& path);
bool renameNative (const telvor::detail::NativePath& from, const telvor::detail::NativePath& to);
bool removeNativeFile (const telvor::detail::NativePath& path);
