/*
 * Tests BoundedJson at the edges of its limits, with texts built to sit exactly on a bound or one
 * past it. The first test parses each text with limits of its own, so no count carries over from
 * case to case. The second passes one Budget through several parses, where the counts add up. The
 * third reads from disk, where the file's size and kind decide before its content does.
 */
#include "TestSupport.h"

#include <telvor_scanner_host/boundary/BoundedJson.h>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // Drops the parsed value, since the table of cases looks only at success and the message. A
    // case that gives no limits gets the defaults of BoundedJson::Limits.
    juce::Result parsed (const std::string& text, const BoundedJson::Limits& limits = {})
    {
        juce::var result;
        return BoundedJson::parse (text.data(), text.size(), result, limits);
    }

    // A depth of 2 gives [[]], so the depth is also the number of arrays in the text.
    std::string nested (int depth)
    {
        return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']');
    }

    // Two members give {"k0":1,"k1":1}. The number keeps the keys of one object distinct, and the
    // prefix decides whether another object repeats them or brings new ones.
    std::string objectOf (int members, const std::string& keyPrefix = "k")
    {
        std::string text = "{";

        for (int i = 0; i < members; ++i)
            text += (i > 0 ? "," : "") + std::string ("\"") + keyPrefix + std::to_string (i) + "\":1";

        return text + "}";
    }
}

// Each bound is held at its edge: what it allows is read, one more is refused with a reason,
// and nothing that the framework's parser cannot take reaches it.
TEST (BoundedJson, ReadsWhatItsBoundsAllowAndRefusesOneMoreWithAReason)
{
    // Bounds low enough to reach with short texts. An array counts as a value itself: 19 numbers
    // in one array make 20 values and are read, 20 numbers make 21 and are refused.
    BoundedJson::Limits small;
    small.maxContainers = 10;
    small.maxValues = 20;

    struct Case
    {
        const char* what;
        std::string text;
        BoundedJson::Limits limits;
        juce::String problem;   // empty: read
    };

    // The number of 19 digits would fit a signed 64-bit integer, so it is the digits that are
    // bounded, not the value. The text with a zero byte is given its length, 5, because a string
    // made from the literal alone would end at that byte.
    const Case cases[] =
    {
        { "an object",                       R"({"a": [1, 2.5, "x", true, null]})", {}, {} },
        { "64 levels deep",                  nested (64),                          {}, {} },
        { "65 levels deep",                  nested (65),                          {}, "it is nested more than 64 levels deep" },
        { "brackets in a string",            "[\"" + std::string (100, '[') + "\"]", {}, {} },
        { "a whole number of 18 digits",     "[123456789012345678]",                 {}, {} },
        { "one of 19",                       "[1234567890123456789]",                {}, "it holds a number too long to read" },
        { "an exponent of 4 digits",         "[1e-1234]",                             {}, {} },
        { "one of 5, with a sign",           "[1e+12345]",                           {}, "it holds a number too long to read" },
        { "any number of decimals",          "[0." + std::string (400, '7') + "]",        {}, {} },
        { "a minus before a string",         "[- \"123\"]",                        {}, "it holds a minus sign without a number" },
        { "64 members",                      objectOf (64),                        {}, {} },
        { "65 members",                      objectOf (65),                        {}, "it holds an object of more than 64 members" },
        { "10 arrays",                       std::string (10, '[') + std::string (10, ']'), small, {} },
        { "11 arrays",                       "[" + std::string (10, '[') + std::string (10, ']') + "]", small, "it holds more than 10 arrays and objects" },
        { "20 values",                       "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]", small, {} },
        { "21 values",                       "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", small, "it holds more than 20 values" },
        { "bytes that are not UTF-8",        "[\"\xff\"]",                           {}, "it is not UTF-8 text" },
        { "a zero byte",                     std::string ("\"a\0b\"", 5),          {}, "it is not UTF-8 text" },
        { "not JSON",                        "{\"a\": }",                          {}, "it is not valid JSON" },
    };

    for (const auto& c : cases)
    {
        const auto result = parsed (c.text, c.limits);
        EXPECT_EQ (result.wasOk(), c.problem.isEmpty()) << c.what << ": " << result.getErrorMessage();
        // A Result that is ok has an empty message, so this comparison holds for the texts that
        // are read as well.
        EXPECT_EQ (result.getErrorMessage(), c.problem) << c.what;
    }
}

// The lines of a journal share one budget, as one file would: keys counted across them.
TEST (BoundedJson, ParsesThatShareABudgetAreBoundedTogether)
{
    BoundedJson::Limits limits;
    limits.maxDistinctKeys = 100;
    BoundedJson::Budget budget (limits);
    juce::var result;

    // Two lines of 50 members, with keys from line0-0 to line1-49, use up the 100 distinct keys
    // exactly.
    for (int line = 0; line < 2; ++line)
    {
        const auto text = objectOf (50, "line" + std::to_string (line) + "-");
        EXPECT_TRUE (BoundedJson::parse (text.data(), text.size(), result, budget).wasOk()) << line;
    }

    const auto again = objectOf (50, "line0-");
    EXPECT_TRUE (BoundedJson::parse (again.data(), again.size(), result, budget).wasOk()) << "keys seen before cost nothing";

    // The key new-0 is the 101st distinct one, so a single member is enough to be refused.
    const auto oneMore = objectOf (1, "new-");
    EXPECT_EQ (BoundedJson::parse (oneMore.data(), oneMore.size(), result, budget).getErrorMessage(),
               "it holds more than 100 distinct keys");
}

TEST (BoundedJson, ReadsARegularFileWithinItsSizeOnly)
{
    TemporaryDirectory folder;
    const auto file = folder.get().getChildFile ("a.json");
    ASSERT_TRUE (file.replaceWithText ("{\"a\": 1}"));
    juce::var result;

    // The text is 8 bytes long: a limit of 8 reads it, and 7 is one too few.
    EXPECT_TRUE (BoundedJson::parseFile (file, 8, result).wasOk());
    EXPECT_EQ ((int) result["a"], 1);
    EXPECT_EQ (BoundedJson::parseFile (file, 7, result).getErrorMessage(), "it is larger than 7 bytes");
    // The first read left an object in result, so this shows that a refused read clears it.
    EXPECT_TRUE (result.isVoid());
    EXPECT_EQ (BoundedJson::parseFile (folder.get(), 1000, result).getErrorMessage(), "it is not a regular file");
    EXPECT_EQ (BoundedJson::parseFile (folder.get().getChildFile ("missing.json"), 1000, result).getErrorMessage(), "it is not a regular file");
}
