#include "TestSupport.h"

#include <telvor_scanner_host/boundary/OutputTail.h>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    juce::StringArray linesOf (std::initializer_list<std::string> pieces, bool finished = true)
    {
        OutputTail tail;

        for (const auto& piece : pieces)
            tail.append (piece.data(), piece.size());

        if (finished)
            tail.finish();

        return tail.getLines();
    }
}

// A scanner's output is read in whatever pieces the pipe gives; the lines kept must be the
// lines printed, as text, however the bytes were cut.
TEST (OutputTail, KeepsTheLinesPrintedHoweverTheBytesArrive)
{
    const auto replacement = juce::String::charToString (0xfffd);
    const auto euro = juce::String::fromUTF8 ("\xe2\x82\xac");

    struct Case
    {
        const char* what;
        std::initializer_list<std::string> pieces;
        bool finished;
        juce::StringArray expected;
    };

    const Case cases[] =
    {
        { "lines at line feeds",                         { "one\ntwo\n" },                       true,  { "one", "two" } },
        { "a carriage return before one is dropped",     { "one\r\ntwo\r\n" },                   true,  { "one", "two" } },
        { "a carriage return elsewhere stays",           { "o\rne\n" },                          true,  { "o\rne" } },
        { "a line across two reads",                     { "on", "e\ntw", "o\n" },               true,  { "one", "two" } },
        { "a character cut between two reads",           { "\xe2\x82", "\xac\n" },               true,  { euro } },
        { "bytes that are not text",                     { "a\xff" "b\n" },                      true,  { "a" + replacement + "b" } },
        { "a last line without its line feed, finished", { "one\ntwo" },                        true,  { "one", "two" } },
        { "the same, not yet finished",                  { "one\ntwo" },                         false, { "one" } },
        { "empty lines",                                 { "\n\n" },                             true,  { "", "" } },
        { "nothing",                                     {},                                     true,  {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (linesOf (c.pieces, c.finished), c.expected) << c.what;
}

TEST (OutputTail, CutsALineAtItsBoundAndDropsTheOldestLinesAtItsOwn)
{
    // A line of megabytes keeps its first maxLineBytes, marked; the next line is whole.
    const std::string longLine (OutputTail::maxLineBytes * 4, 'x');
    const auto cut = linesOf ({ longLine.substr (0, 10000), longLine.substr (10000) + "\nnext\n" });
    ASSERT_EQ (cut.size(), 2);
    EXPECT_EQ (cut[0], juce::String (std::string (OutputTail::maxLineBytes, 'x')) + OutputTail::cutMark);
    EXPECT_EQ (cut[1], "next");

    // Empty lines without end cost their keeping too: the tail stays within its bound, and
    // what it keeps is the newest.
    constexpr size_t bound = 64 * 1024;
    OutputTail tail (bound);
    const std::string emptyLines (4096, '\n');

    for (int i = 0; i < 1000; ++i)
        tail.append (emptyLines.data(), emptyLines.size());

    tail.append ("last\n", 5);
    EXPECT_LE ((size_t) tail.getLines().size() * OutputTail::lineOverheadBytes, bound);
    EXPECT_EQ (tail.getLines()[tail.getLines().size() - 1], "last");
    EXPECT_EQ (tail.getNumDroppedLines() + tail.getLines().size(), 1000 * 4096 + 1);
}
