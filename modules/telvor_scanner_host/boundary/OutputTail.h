#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace telvor::detail
{

/** What the host keeps of one output stream of a child process (standard output or error): its
    last lines, as valid text. The child may be a scanner running plug-in code, which can print
    without end or write bytes that are not text.

    The bounds: the lines kept cost at most maxBytes bytes (the oldest go first), each line
    charged its text and lineOverheadBytes more, so that a stream of empty lines is bounded
    too; and a line holds at most maxLineBytes (the rest of a longer one, up to its line feed,
    is dropped and marked). Lines are split at line feeds as bytes, a carriage return before one is dropped,
    and malformed UTF-8 becomes U+FFFD.

    Not thread-safe: ScannerProcess guards it.
*/
class OutputTail
{
public:
    static constexpr size_t defaultMaxBytes = 1024 * 1024;
    static constexpr size_t maxLineBytes = 16 * 1024;

    /** What each line costs beyond its text: about what keeping it as a string costs. */
    static constexpr size_t lineOverheadBytes = 32;

    explicit OutputTail (size_t maxBytes = defaultMaxBytes);

    /** Takes the next bytes of the stream. */
    void append (const char* data, size_t size);

    /** The stream has ended: a last line without its line feed is kept too. */
    void finish();

    /** The lines kept, oldest first. */
    const juce::StringArray& getLines() const noexcept      { return lines; }

    /** How many lines were dropped from the front to keep within the bound. */
    int getNumDroppedLines() const noexcept                 { return dropped; }

    /** The text that ends a line that was cut short. */
    static constexpr const char* cutMark = " [...]";

private:
    void addLine (const char* data, size_t size);
    static size_t costOf (const juce::String& line);

    const size_t maxBytes;
    juce::StringArray lines;
    size_t bytesKept = 0;
    int dropped = 0;
    std::string pending;
    bool cutting = false;
};

} // namespace telvor::detail
