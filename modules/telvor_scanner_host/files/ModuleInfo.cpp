/*
 * Turns the text of a moduleinfo.json into plug-in descriptions, without loading the module.
 * describe() tries each place the file may be in and hands the bytes to describeFromText(), which
 * strips the text to strict JSON, parses it within bounds, checks the whole tree and only then
 * builds descriptions. The check functions report a fault by throwing Refused, which
 * describeFromText() catches and turns into a failed Result. The building step relies on those
 * checks having passed, so they must come first.
 */
#include "ModuleInfo.h"

#include "../boundary/BoundedJson.h"
#include "../boundary/SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace telvor::detail
{

namespace
{
    // Compared exactly with a class's "Category": classes of any other category are checked like
    // the rest but give no description.
    constexpr auto audioEffectClass = "Audio Module Class";

    // The VST3 SDK writes JSON5: comments, and a comma before a closing bracket. Those are
    // taken out; any other JSON5 form stays, and the JSON parser refuses it.
    std::string asStrictJson (const char* text, size_t size)
    {
        // Each step copies text, drops it or puts one blank in its place, so the output is never
        // longer than the input and one reservation is enough.
        std::string json;
        json.reserve (size);

        for (size_t i = 0; i < size;)
        {
            const auto c = text[i];

            if (c == '"')
            {
                // Quoted text is copied whole, so that a // or a comma before a bracket inside it
                // is left alone. A backslash skips the character after it, which keeps \" from
                // ending the text.
                const auto start = i++;

                while (i < size && text[i] != '"')
                    i += text[i] == '\\' ? 2 : 1;

                json.append (text + start, juce::jmin (i + 1, size) - start);
                ++i;
            }
            else if (c == '/' && i + 1 < size && text[i + 1] == '/')
            {
                // The newline itself is not skipped: the next turn copies it, so it still
                // separates what stands on either side of the comment.
                while (i < size && text[i] != '\n')
                    ++i;
            }
            else if (c == '/' && i + 1 < size && text[i + 1] == '*')
            {
                const auto end = std::string_view (text, size).find ("*/", i + 2);

                // A comment that never ends gives an empty text, which holds no object, so
                // describeFromText() fails.
                if (end == std::string_view::npos)
                    return {};

                json += ' ';
                i = end + 2;
            }
            else
            {
                if (c == ']' || c == '}')
                {
                    const auto last = json.find_last_not_of (" \t\r\n");

                    if (last != std::string::npos && json[last] == ',')
                        json[last] = ' ';
                }

                json += c;
                ++i;
            }
        }

        return json;
    }

    //==============================================================================
    // The VST3 SDK's own reader (moduleinfoparser.cpp) refuses a file that lacks a key it
    // needs, holds one it does not know where it knows them all, or holds a value of another
    // kind: so does this one, so that a file is read here only where JUCE 8 would read it.
    struct Refused
    {
        juce::String reason;
    };

    [[noreturn]] void refuse (const juce::String& reason)
    {
        throw Refused { reason };
    }

    // The reference returned, like that of arrayAt(), points into the value itself, so the parsed
    // tree must outlive it.
    const juce::NamedValueSet& objectAt (const juce::var& value, const juce::String& what)
    {
        if (auto* object = value.getDynamicObject())
            return object->getProperties();

        refuse (what + " is not an object");
    }

    const juce::Array<juce::var>& arrayAt (const juce::var& value, const juce::String& what)
    {
        if (auto* array = value.getArray())
            return *array;

        refuse (what + " is not an array");
    }

    // Nothing is converted: a version written as the number 1 is refused, although toString()
    // would give "1" for it.
    juce::String textAt (const juce::var& value, const juce::String& what)
    {
        if (! value.isString())
            refuse (what + " is not text");

        return value.toString();
    }

    // The SDK reads a whole number as the digits a number starts with: 1.5 is 1.
    void checkInteger (const juce::var& value, juce::int64 lowest, juce::int64 highest, const juce::String& what)
    {
        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            refuse (what + " is not a number");

        // The fraction goes before the range is checked, so -0.5 counts as 0 and passes a lowest
        // bound of 0, while -1.5 counts as -1 and fails it. The bounds passed in here fit in 32
        // bits, which a double holds exactly.
        const auto whole = value.isDouble() ? std::trunc ((double) value) : (double) (juce::int64) value;

        if (whole < (double) lowest || whole > (double) highest)
            refuse (what + " is out of range");
    }

    // Checks only which keys are there; the kind of each value is left to the caller. Optional
    // keys matter only when othersAllowed is false, since otherwise the function returns before it
    // looks for unknown ones.
    void checkKeys (const juce::NamedValueSet& object, std::initializer_list<const char*> required,
                    std::initializer_list<const char*> optional, bool othersAllowed, const juce::String& what)
    {
        for (const auto* key : required)
            if (! object.contains (key))
                refuse (what + " has no \"" + key + "\"");

        if (othersAllowed)
            return;

        for (const auto& property : object)
        {
            const auto name = property.name.toString();
            const auto known = [&] (std::initializer_list<const char*> keys)
            {
                return std::any_of (keys.begin(), keys.end(), [&] (const char* key) { return name == key; });
            };

            if (! known (required) && ! known (optional))
                refuse (what + " holds a key it may not hold (\"" + name + "\")");
        }
    }

    void checkFactoryInfo (const juce::var& value)
    {
        const juce::String what ("its factory info");
        // Anything but an object is taken as an empty set, so the refusal comes from checkKeys()
        // and names the missing "Vendor". The conditional yields a copy, which the reference keeps
        // alive to the end of the function.
        const auto& info = value.getDynamicObject() != nullptr ? objectAt (value, what) : juce::NamedValueSet();
        checkKeys (info, { "Vendor", "URL", "E-Mail", "Flags" }, {}, true, what);

        for (const auto* key : { "Vendor", "URL", "E-Mail" })
            textAt (info[key], what + "'s \"" + key + "\"");

        // No flag is required: an empty object passes. Each one that is present must be a known
        // name with a true or false value.
        for (const auto& flag : objectAt (info["Flags"], what + "'s flags"))
        {
            const auto name = flag.name.toString();

            if (! flag.value.isBool())
                refuse ("the flag \"" + name + "\" is not true or false");

            if (name != "Classes Discardable" && name != "Component Non Discardable" && name != "Unicode")
                refuse ("it holds a flag it may not hold (\"" + name + "\")");
        }
    }

    // Applied to every class, whatever its category, so one malformed class that would give no
    // description still refuses the whole file.
    void checkClass (const juce::var& value)
    {
        const juce::String what ("a class");
        const auto& c = objectAt (value, what);
        checkKeys (c, { "CID", "Category", "Name", "Vendor", "Version", "SDKVersion", "Class Flags", "Cardinality" },
                   { "Sub Categories", "Snapshots" }, false, what);

        for (const auto* key : { "CID", "Category", "Name", "Vendor", "Version", "SDKVersion" })
            textAt (c[key], what + "'s \"" + key + "\"");

        checkInteger (c["Class Flags"], 0, 0xffffffffLL, "a class's flags");
        checkInteger (c["Cardinality"], std::numeric_limits<juce::int32>::min(), std::numeric_limits<juce::int32>::max(), "a class's cardinality");

        if (c.contains ("Sub Categories"))
            for (const auto& category : arrayAt (c["Sub Categories"], "a class's sub categories"))
                textAt (category, "a sub category");

        if (c.contains ("Snapshots"))
        {
            for (const auto& snapshot : arrayAt (c["Snapshots"], "a class's snapshots"))
            {
                const auto& s = objectAt (snapshot, "a snapshot");
                // Both keys are named as optional here, but the test below needs both: a missing
                // path is refused as not being text, a missing scale factor as not being a number.
                // A scale factor of 0 is refused too.
                checkKeys (s, {}, { "Path", "Scale Factor" }, false, "a snapshot");

                if (textAt (s["Path"], "a snapshot's path").isEmpty() || ! (s["Scale Factor"].isDouble() || s["Scale Factor"].isInt())
                     || std::fpclassify ((double) s["Scale Factor"]) == FP_ZERO)
                    refuse ("a snapshot lacks its path or its scale factor");
            }
        }
    }

    void checkCompatibility (const juce::var& value)
    {
        for (const auto& entry : arrayAt (value, "its compatibility"))
        {
            const auto& e = objectAt (entry, "a compatibility entry");
            // A missing "New" or "Old" becomes an empty value here, so that the test at the end of
            // the loop refuses it together with one that is present but empty.
            const auto newId = e.contains ("New") ? textAt (e["New"], "a compatibility entry's new id") : juce::String();
            const auto& old = e.contains ("Old") ? arrayAt (e["Old"], "a compatibility entry's old ids") : juce::Array<juce::var>();

            for (const auto& id : old)
                textAt (id, "an old id");

            if (newId.isEmpty() || old.isEmpty())
                refuse ("a compatibility entry lacks its new or old ids");
        }
    }

    //==============================================================================
    // The class id as the SDK reads it from its text (VST3::UID::fromString), in the byte
    // order of this system's VST3 headers: COM's on Windows.
    std::optional<std::array<char, 16>> classIdFromText (const juce::String& text)
    {
        const auto bytes = text.toStdString();

        // Counts bytes of UTF-8, not characters. An id of another length is no error here:
        // describeFromText() passes over that class and goes on to the next.
        if (bytes.size() != 32)
            return std::nullopt;

        std::array<char, 16> id {};
        size_t first = 0;

       #if JUCE_WINDOWS
        // The first eight bytes are one 32-bit and two 16-bit numbers, stored lowest byte first.
        // An id that starts 0011223344556677 gives the bytes 33 22 11 00 55 44 77 66; on other
        // systems they stay in the order written.
        unsigned int data1 = 0;
        unsigned short data2 = 0, data3 = 0;
        std::sscanf (bytes.substr (0, 8).c_str(), "%x", &data1);
        std::sscanf (bytes.substr (8, 4).c_str(), "%hx", &data2);
        std::sscanf (bytes.substr (12, 4).c_str(), "%hx", &data3);

        const unsigned char head[8] = { (unsigned char) data1, (unsigned char) (data1 >> 8), (unsigned char) (data1 >> 16), (unsigned char) (data1 >> 24),
                                        (unsigned char) data2, (unsigned char) (data2 >> 8), (unsigned char) data3, (unsigned char) (data3 >> 8) };

        for (size_t i = 0; i < 8; ++i)
            id[i] = (char) head[i];

        first = 8;
       #endif

        for (auto i = first; i < 16; ++i)
        {
            // Set to 0 anew for each pair, so a pair from which sscanf() reads nothing gives a
            // zero byte and not the value of the pair before.
            unsigned int value = 0;
            std::sscanf (bytes.substr (i * 2, 2).c_str(), "%2x", &value);
            id[i] = static_cast<char> (value);
        }

        return id;
    }

    // The framework's ids for a class: uniqueId from the id's four 32-bit words, deprecatedUid
    // from its bytes, each word or byte added to 31 times what came before.
    template <typename Range>
    int hashOf (const Range& range)
    {
        // Unsigned, so that overflow wraps round, where a signed int would be undefined. The words
        // 1, 2, 3, 4 give ((1 * 31 + 2) * 31 + 3) * 31 + 4 = 31810. The order of the items counts.
        juce::uint32 value = 0;

        for (const auto& item : range)
            value = value * 31 + (juce::uint32) item;

        return (int) value;
    }

    // Undoes the byte order that classIdFromText() chose, so the same text gives the same four
    // words on every system: 0011223344556677 starts with 0x00112233 and 0x44556677 either way.
    // The uniqueId therefore agrees between systems, while the deprecatedUid, made from the bytes
    // as stored, can differ. The two Windows branches must change together.
    std::array<juce::uint32, 4> wordsOf (const std::array<char, 16>& id)
    {
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended,
        // which would set all the higher bits of the word.
        const auto byte = [&] (size_t i) { return (juce::uint32) (unsigned char) id[i]; };
        const auto word = [&] (size_t a, size_t b, size_t c, size_t d) { return (byte (a) << 24) | (byte (b) << 16) | (byte (c) << 8) | byte (d); };

       #if JUCE_WINDOWS
        return { word (3, 2, 1, 0), word (5, 4, 7, 6), word (8, 9, 10, 11), word (12, 13, 14, 15) };
       #else
        return { word (0, 1, 2, 3), word (4, 5, 6, 7), word (8, 9, 10, 11), word (12, 13, 14, 15) };
       #endif
    }
}

// Asks less than describe() does: a link is looked at itself and not followed, and any kind of
// entry will do. It can thus be true where describe() finds no regular file to read.
bool ModuleInfo::isPresent (const juce::File& module)
{
    // Anything of that name counts, a FIFO or a dangling link too: the format would open it.
    for (const auto& candidate : Vst3Bundle::descriptionPlaces (module))
        if (SafeFiles::describe (candidate, false).kind != SafeFiles::Entry::Kind::missing)
            return true;

    return false;
}

juce::Result ModuleInfo::describe (const juce::String& module, juce::Array<juce::PluginDescription>& result)
{
    // The second place counts only when the first gives nothing, as the format reads them.
    auto outcome = juce::Result::fail ("there is no moduleinfo.json");

    // A place without a regular file leaves the outcome as it was, so if the first file is refused
    // and the second is absent, the reason returned is still that of the first.
    for (const auto& file : Vst3Bundle::descriptionPlaces (juce::File (module)))
    {
        if (SafeFiles::describe (file, true).kind != SafeFiles::Entry::Kind::file)
            continue;

        // One byte more than is allowed is asked for, to tell a file of exactly maxBytes, which is
        // accepted, from a larger one, which is refused without being parsed.
        const auto bytes = SafeFiles::readTail (file, maxBytes + 1, true);

        outcome = bytes.getSize() > maxBytes
                      ? juce::Result::fail ("its moduleinfo.json is larger than " + juce::String ((juce::int64) maxBytes) + " bytes")
                      : describeFromText (module, bytes.getData(), bytes.getSize(), result);

        if (outcome.wasOk())
            return outcome;
    }

    return outcome;
}

juce::Result ModuleInfo::describeFromText (const juce::String& module, const void* text, size_t size,
                                           juce::Array<juce::PluginDescription>& result)
{
    // Cleared at the start, so that descriptions from an earlier call or an earlier place do not
    // mix with these.
    result.clear();
    const auto strict = asStrictJson (static_cast<const char*> (text), size);
    juce::var json;

    BoundedJson::Limits limits;
    limits.maxDepth = maxDepth;

    if (const auto parsed = BoundedJson::parse (strict.data(), strict.size(), json, limits); parsed.failed())
        return juce::Result::fail ("its moduleinfo.json cannot be read: " + parsed.getErrorMessage());

    try
    {
        const auto& root = objectAt (json, "it");
        checkKeys (root, { "Name", "Version", "Factory Info", "Classes" }, { "Compatibility" }, false, "it");
        textAt (root["Name"], "its name");
        textAt (root["Version"], "its version");
        checkFactoryInfo (root["Factory Info"]);

        if (root.contains ("Compatibility"))
            checkCompatibility (root["Compatibility"]);

        const auto& classes = arrayAt (root["Classes"], "its classes");

        // All classes pass before the first description is made. The loop below can then read the
        // required keys without testing them again.
        for (const auto& c : classes)
            checkClass (c);

        const juce::File file (module);
        // Taken from the module's own path, not from its moduleinfo.json, and read once so that
        // all the descriptions share the same times.
        const auto modified = file.getLastModificationTime();
        const auto now = juce::Time::getCurrentTime();
        // The manufacturer comes from the factory info for all the classes; a class's own "Vendor"
        // is checked but not used.
        const auto vendor = root["Factory Info"]["Vendor"].toString();

        for (const auto& c : classes)
        {
            const auto id = classIdFromText (c["CID"].toString());

            if (c["Category"].toString() != audioEffectClass || ! id.has_value())
                continue;

            juce::StringArray subCategories;

            // The key is optional: without it getArray() gives null, and the category stays empty.
            if (auto* list = c["Sub Categories"].getArray())
                for (const auto& category : *list)
                    subCategories.add (category.toString());

            juce::PluginDescription d;
            d.fileOrIdentifier = file.getFullPathName();
            d.lastFileModTime = modified;
            d.lastInfoUpdateTime = now;
            d.manufacturerName = vendor;
            d.name = c["Name"].toString();
            d.descriptiveName = d.name;
            d.pluginFormatName = Vst3Bundle::formatName;
            d.version = c["Version"].toString();
            // The two ids hash the same 16 bytes differently, one byte by byte and the other as
            // four words, so they are not interchangeable.
            d.deprecatedUid = hashOf (*id);
            d.uniqueId = hashOf (wordsOf (*id));
            // The sub categories "Fx" and "Delay" become "Fx|Delay". The instrument test looks at
            // the separate entries, so one of them must read exactly "Instrument".
            d.category = subCategories.joinIntoString ("|");
            d.isInstrument = subCategories.contains ("Instrument");
            result.add (d);
        }
    }
    catch (const Refused& refused)
    {
        result.clear();
        return juce::Result::fail ("its moduleinfo.json is refused: " + refused.reason);
    }

    // A well-formed file can still end up here, when its classes are all of another category or
    // have ids of the wrong length. Failing lets describe() go on to the next place.
    if (result.isEmpty())
        return juce::Result::fail ("its moduleinfo.json describes no audio class");

    return juce::Result::ok();
}

} // namespace telvor::detail
