#include "OutputTail.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor::detail
{

OutputTail::OutputTail (size_t bytes)  : maxBytes (bytes) {}

void OutputTail::append (const char* data, size_t size)
{
    // Only whole lines become text: a multi-byte character may be cut between two reads.
    for (auto* end = data + size; data < end;)
    {
        const auto* newline = static_cast<const char*> (memchr (data, '\n', (size_t) (end - data)));
        const auto* lineEnd = newline != nullptr ? newline : end;

        if (! cutting)
        {
            const auto room = maxLineBytes - pending.size();
            const auto length = (size_t) (lineEnd - data);
            pending.append (data, juce::jmin (room, length));
            cutting = length > room;
        }

        if (newline == nullptr)
            break;

        auto length = pending.size();

        if (! cutting && length > 0 && pending[length - 1] == '\r')
            --length;

        addLine (pending.data(), length);
        pending.clear();
        data = newline + 1;
    }
}

void OutputTail::finish()
{
    if (! pending.empty() || cutting)
        addLine (pending.data(), pending.size());

    pending.clear();
}

size_t OutputTail::costOf (const juce::String& line)
{
    return line.getNumBytesAsUTF8() + lineOverheadBytes;
}

void OutputTail::addLine (const char* data, size_t size)
{
    auto line = Utf8Text::fromBytes (data, size);

    if (cutting)
        line += cutMark;

    cutting = false;
    bytesKept += costOf (line);
    lines.add (line);

    if (bytesKept <= maxBytes)
        return;

    // Dropped in batches, down to three quarters, so that a child that keeps printing costs
    // a move of the kept lines now and then, not one per line.
    int count = 0;

    while (count < lines.size() - 1 && bytesKept > maxBytes / 4 * 3)
        bytesKept -= costOf (lines[count++]);

    lines.removeRange (0, count);
    dropped += count;
}

} // namespace telvor::detail
