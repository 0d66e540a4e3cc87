/*
 * Replaces a file's content by writing a temporary file and moving it over the target once the
 * write has succeeded.
 */
#include "SafeFiles.h"

namespace telvor::detail
{

juce::Result SafeFiles::writeAtomically (const juce::File& file, const juce::String& text)
{
    const auto fail = [&] (const juce::String& reason)
    {
        return juce::Result::fail ("could not write " + file.getFullPathName() + ": " + reason);
    };

    if (file.isDirectory())
        return fail ("it is a folder");

    if (! file.getParentDirectory().isDirectory())
        return fail ("the folder " + file.getParentDirectory().getFullPathName() + " does not exist");

    // Deletes its file when it goes out of scope, so the early returns below leave nothing behind.
    juce::TemporaryFile temp (file);

    {
        // The inner scope closes the stream before the move, as Windows may refuse to move an open
        // file.
        juce::FileOutputStream out (temp.getFile());

        if (! out.openedOk())
            return fail (out.getStatus().getErrorMessage());

        out.writeText (text, false, false, nullptr);
        out.flush();

        // Buffered text may reach the disk only in flush(), so the status is read after it.
        if (out.getStatus().failed())
            return fail (out.getStatus().getErrorMessage());
    }

    if (! temp.overwriteTargetFileWithTemporary())
        return fail ("the finished file could not be moved into place");

    return juce::Result::ok();
}

} // namespace telvor::detail
