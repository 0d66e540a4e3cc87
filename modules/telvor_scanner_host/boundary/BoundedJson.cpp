#include "BoundedJson.h"

#include "SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <vector>

namespace telvor::detail
{

namespace
{
    // What the framework's parser cannot take outside strings: nesting deeper than its stack
    // allows, numbers whose digits overflow what it reads them into (a whole number into 64
    // bits, an exponent into 32; the digits after a decimal point are cut short, so any number
    // of those will do), and more objects, values and keys than the limits allow. One pass over
    // the bytes, each kind of character looked at by a method of its own; each returns what is
    // wrong, or nothing.
    class BeyondTheParser
    {
    public:
        BeyondTheParser (const char* t, size_t s, const BoundedJson::Limits& l,
                         size_t& containersSoFar, size_t& valuesSoFar, std::set<std::string>& keysSoFar)
            : text (t), size (s), limits (l), containers (containersSoFar), values (valuesSoFar), keys (keysSoFar)
        {
        }

        juce::String findProblem()
        {
            if (size > 0)
                if (const auto problem = countValue(); problem.isNotEmpty())
                    return problem;

            for (i = 0; i < size; ++i)
                if (const auto problem = look (text[i]); problem.isNotEmpty())
                    return problem;

            return {};
        }

    private:
        static constexpr size_t longestWhole = 18, longestExponent = 4;

        struct Open
        {
            bool isObject;
            int members;
        };

        juce::String look (char c)
        {
            if (quote != 0)
            {
                inString (c);
                return {};
            }

            switch (c)
            {
                case '"': case '\'':   quote = c; lastString = i + 1; return {};
                case '[': case '{':     return openContainer (c);
                case ']': case '}':     if (! open.empty()) open.pop_back(); return {};
                case ',':               return comma();
                case ':':               return colon();
                case '-':               return minus();
                default:                return (c >= '0' && c <= '9') ? number() : juce::String();
            }
        }

        void inString (char c)
        {
            if (escaped)            escaped = false;
            else if (c == '\\')    escaped = true;
            else if (c == quote)    { quote = 0; lastStringEnd = i; }
        }

        // A value starts at every '[', '{', string, number or word that is not a key; counting
        // the commas and the first item of each container counts them all, keys aside.
        juce::String countValue()
        {
            if (++values > limits.maxValues)
                return "it holds more than " + juce::String ((juce::int64) limits.maxValues) + " values";

            return {};
        }

        size_t nextNonSpace() const
        {
            auto next = i + 1;

            while (next < size && juce::CharacterFunctions::isWhitespace (text[next]))
                ++next;

            return next;
        }

        juce::String openContainer (char c)
        {
            if ((int) open.size() >= limits.maxDepth)
                return "it is nested more than " + juce::String (limits.maxDepth) + " levels deep";

            if (++containers > limits.maxContainers)
                return "it holds more than " + juce::String ((juce::int64) limits.maxContainers) + " arrays and objects";

            open.push_back ({ c == '{', 0 });

            // The first item of an array that is not empty is a value of its own.
            const auto next = nextNonSpace();

            if (next < size && text[next] != ']' && text[next] != '}' && c == '[')
                return countValue();

            return {};
        }

        juce::String comma()
        {
            if (! open.empty() && ! open.back().isObject)
                return countValue();

            return {};
        }

        juce::String colon()
        {
            if (open.empty() || ! open.back().isObject)
                return {};

            if (++open.back().members > limits.maxMembersPerObject)
                return "it holds an object of more than " + juce::String (limits.maxMembersPerObject) + " members";

            if (const auto problem = countValue(); problem.isNotEmpty())
                return problem;

            // Every distinct key stays pooled in the process for good.
            if (lastStringEnd >= lastString && keys.size() <= (size_t) limits.maxDistinctKeys)
            {
                keys.emplace (text + lastString, lastStringEnd - lastString);

                if (keys.size() > (size_t) limits.maxDistinctKeys)
                    return "it holds more than " + juce::String (limits.maxDistinctKeys) + " distinct keys";
            }

            return {};
        }

        // The parser takes whatever follows a minus sign (after white space) as the first digit
        // of a number, even a quote, and reads on: the digits of a string would then overflow
        // unseen.
        juce::String minus() const
        {
            const auto next = nextNonSpace();

            if (next < size && (text[next] < '0' || text[next] > '9'))
                return "it holds a minus sign without a number";

            return {};
        }

        juce::String number()
        {
            auto end = i;

            while (end < size && text[end] >= '0' && text[end] <= '9')
                ++end;

            const auto before = i > 0 ? text[i - 1] : ' ';
            const auto beforeSign = i > 1 ? text[i - 2] : ' ';
            const auto isExponent = before == 'e' || before == 'E' || ((before == '+' || before == '-') && (beforeSign == 'e' || beforeSign == 'E'));
            const auto longest = before == '.' ? size : (isExponent ? longestExponent : longestWhole);

            if (end - i > longest)
                return "it holds a number too long to read";

            i = end - 1;
            return {};
        }

        const char* const text;
        const size_t size;
        const BoundedJson::Limits& limits;
        size_t& containers;
        size_t& values;
        std::set<std::string>& keys;

        size_t i = 0;
        std::vector<Open> open;
        char quote = 0;     // the parser takes strings in either kind of quote
        bool escaped = false;
        size_t lastString = 0, lastStringEnd = 0;
    };
}

BoundedJson::Budget::Budget()  : limits() {}
BoundedJson::Budget::Budget (const Limits& l)  : limits (l) {}

juce::Result BoundedJson::parse (const void* data, size_t size, juce::var& result, Budget& budget)
{
    const auto* text = static_cast<const char*> (data);
    result = juce::var();

    if (! Utf8Text::isValid (text, size))
        return juce::Result::fail ("it is not UTF-8 text");

    if (const auto problem = BeyondTheParser (text, size, budget.limits, budget.containers, budget.values, budget.keys).findProblem();
        problem.isNotEmpty())
        return juce::Result::fail (problem);

    if (juce::JSON::parse (juce::String::fromUTF8 (text, (int) size), result).failed())
        return juce::Result::fail ("it is not valid JSON");

    return juce::Result::ok();
}

juce::Result BoundedJson::parse (const void* data, size_t size, juce::var& result, const Limits& limits)
{
    Budget budget (limits);
    return parse (data, size, result, budget);
}

juce::Result BoundedJson::parse (const void* data, size_t size, juce::var& result)
{
    Budget budget;
    return parse (data, size, result, budget);
}

juce::Result BoundedJson::parseFile (const juce::File& file, size_t maxBytes, juce::var& result)
{
    result = juce::var();

    if (SafeFiles::describe (file, true).kind != SafeFiles::Entry::Kind::file)
        return juce::Result::fail ("it is not a regular file");

    // One byte more than the bound tells a file that is too large, whatever it has grown to.
    const auto bytes = SafeFiles::readTail (file, maxBytes + 1, true);

    if (bytes.getSize() > maxBytes)
        return juce::Result::fail ("it is larger than " + juce::String ((juce::int64) maxBytes) + " bytes");

    return parse (bytes.getData(), bytes.getSize(), result);
}

} // namespace telvor::detail
