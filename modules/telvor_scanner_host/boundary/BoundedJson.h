#pragma once

#include <juce_core/juce_core.h>

#include <set>
#include <string>

namespace telvor::detail
{

/** Reads JSON from bytes that may be damaged, cut short or written by someone else: a cache
    file, a line of its journal, a file from a plug-in's bundle.

    The framework's parser recurses once per level of nesting, trusts its input to be text,
    reads whole numbers into 64 bits without a check, looks each member of an object up among
    the ones before it, and pools every distinct key for the life of the process. So the bytes
    are checked first, in one pass that costs nothing to speak of beside the parse, against
    Limits: well-formed UTF-8 without zero bytes; nesting at most maxDepth levels deep (a file
    of 300,000 '[' would otherwise end the process); no whole number of more than 18 digits and
    no exponent of more than 4; at most maxMembersPerObject members in an object and
    maxDistinctKeys distinct keys in all (300,000 keys in one object took the parser 20 s);
    and at most maxContainers arrays and objects and maxValues values in all, which bounds the
    memory that the parse can take (16 MiB of "[]," is 350 MiB of arrays). A file is read only
    if it is a regular file of at most maxBytes.

    Several parses can share one Budget, so that the lines of a journal are bounded together
    as one file is.

    Stateless but for a Budget, which is used from one thread at a time; any thread.
*/
struct BoundedJson
{
    struct Limits
    {
        int maxDepth = 64;
        int maxMembersPerObject = 64;
        int maxDistinctKeys = 1024;
        size_t maxContainers = 500000;
        size_t maxValues = 2000000;
    };

    /** What the parses that share it may still take, and the keys seen so far. */
    class Budget
    {
    public:
        Budget();
        explicit Budget (const Limits& limits);

    private:
        friend struct BoundedJson;

        const Limits limits;
        size_t containers = 0, values = 0;
        std::set<std::string> keys;
    };

    /** Parses the bytes; on failure the result says why in a few words ("it is not valid
        JSON", "it is nested more than 64 levels deep", ...). What a refused parse counted
        stays counted.
    */
    static juce::Result parse (const void* data, size_t size, juce::var& result, Budget& budget);

    /** Parses the bytes within the limits (by default, Limits as they are), as one file. */
    static juce::Result parse (const void* data, size_t size, juce::var& result, const Limits& limits);
    static juce::Result parse (const void* data, size_t size, juce::var& result);

    /** Reads and parses a file; on failure the result says why ("it is larger than ..."). */
    static juce::Result parseFile (const juce::File& file, size_t maxBytes, juce::var& result);
};

} // namespace telvor::detail
