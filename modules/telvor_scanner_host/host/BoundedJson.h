#pragma once

#include <juce_core/juce_core.h>

/** Reads JSON from bytes that may be damaged, cut short or written by someone else: a cache
    file, a line of its journal, a file from a plug-in's bundle.

    The framework's parser recurses once per level of nesting, trusts its input to be text and
    reads whole numbers into 64 bits without a check, so the bytes are checked first: they must
    be well-formed UTF-8 without zero bytes, nested at most maxDepth levels deep (a file of
    300,000 '[' would otherwise end the process), with no whole number of more than 18 digits
    and no exponent of more than 4. A file is read only if it is a regular file of at most
    maxBytes.

    Stateless; any thread.
*/
struct BoundedJson
{
    static constexpr int defaultMaxDepth = 64;

    /** Parses the bytes; on failure the result says why in a few words ("it is not valid
        JSON", "it is nested more than 64 levels deep", ...).
    */
    static juce::Result parse (const void* data, size_t size, juce::var& result, int maxDepth = defaultMaxDepth);

    /** Reads and parses a file; on failure the result says why ("it is larger than ..."). */
    static juce::Result parseFile (const juce::File& file, size_t maxBytes, juce::var& result, int maxDepth = defaultMaxDepth);
};
