#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace telvor::detail
{

/** A path as the system spells it: bytes on Linux, UTF-16 on Windows. A name on disk may be
    anything the system takes (on Linux any bytes but '/' and zero, on Windows unpaired
    surrogates), which a juce::String cannot hold without damage: the framework's conversion
    of such bytes writes past its buffer. So a path that comes from a folder's listing stays in
    this form until it is known to be text.

    A plain value; any thread.
*/
class NativePath
{
public:
   #if JUCE_WINDOWS
    using Name = std::wstring;
   #else
    using Name = std::string;
   #endif

    NativePath() = default;

    /** The path of a file, which is text. */
    explicit NativePath (const juce::File& file);

    /** A path as the system gave it. */
    explicit NativePath (Name systemPath)       : path (std::move (systemPath)) {}

    /** The path of an entry in this folder. */
    NativePath getChild (const Name& name) const;

    /** The last part of the path. */
    Name getName() const;

    /** The path as the system takes it. */
    const Name& get() const noexcept            { return path; }

    /** True when the path is text that a juce::String holds as it is. */
    bool isText() const                         { return isText (path); }

    /** The path as a File; only meaningful when isText(). */
    juce::File toFile() const;

    /** The path for people to read, always valid text: what is not text in it is written as
        escapes (\x80 for a byte on Linux, \uD800 for a unit on Windows).
    */
    juce::String toDisplayText() const          { return toDisplayText (path); }

    /** A name or path of text, as the system spells it. */
    static Name fromText (const juce::String& text);

    /** True when a name or path is text that a juce::String holds as it is. */
    static bool isText (const Name& name);

    /** A name or path for people to read, as toDisplayText() writes it. */
    static juce::String toDisplayText (const Name& name);

private:
    Name path;
};

} // namespace telvor::detail
