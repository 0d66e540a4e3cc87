#pragma once

#include <telvor_scanner_host/boundary/SafeFiles.h>
#include <telvor_scanner_wire/telvor_scanner_wire.h>

/** The lines of a log file as valid text, for the tests and the soak: at most its last 64 MiB,
    read without following a link in its place, split at each line feed with one carriage
    return before it dropped, as the host splits a scanner's output.
*/
inline juce::StringArray readLogLines (const juce::File& file)
{
    const auto data = telvor::detail::SafeFiles::readTail (file, (size_t) 64 << 20);
    const auto* text = static_cast<const char*> (data.getData());

    // Split on line feeds as bytes, as a reader of the scanner's output does, so that a line
    // holding a stray carriage return or zero byte reads the same in both.
    juce::StringArray lines;
    size_t start = 0;

    for (size_t i = 0; i <= data.getSize(); ++i)
    {
        if (i < data.getSize() && text[i] != '\n')
            continue;

        auto length = i - start;

        if (length > 0 && text[start + length - 1] == '\r')
            --length;

        if (i < data.getSize() || length > 0)
            lines.add (telvor::Utf8Text::fromBytes (text + start, length));

        start = i + 1;
    }

    return lines;
}
