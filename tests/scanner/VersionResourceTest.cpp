/*
 * Turns the scanner's resources into a flat list of Resource entries, unfolds the version entry
 * into a tree of VersionNode, and compares both with exact expected values. Each platform has its
 * own scannerResources, but both give the same kind of list, so one test serves for both. Whatever
 * keeps the resources from being read shows as an empty list, which fails the test at its first
 * count. Reader does the byte-level work for the .res file and for the version tree alike.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <map>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

// Reads back the scanner's version information tree and manifest: on Windows from the built
// executable itself, through the system's resource functions; elsewhere from the resource
// script, compiled with MinGW's windres, which is what a Windows build embeds.

using namespace telvor;

namespace
{
    // Type and name are numeric ids, or -1 where the resource goes by a text name. The data is a
    // copy, so it outlives the file buffer or module it came from.
    struct Resource
    {
        int type = 0, name = 0, language = 0;
        juce::MemoryBlock data;
    };

    // A little-endian view of memory that it does not own: the block must outlive it, and the
    // offsets given must lie within the block, as they are not checked. Only readResFile moves
    // pos; the version tree is read by explicit offsets.
    struct Reader
    {
        const juce::uint8* data;
        size_t size, pos = 0;

        juce::uint16 word (size_t at) const   { return (juce::uint16) (data[at] | (data[at + 1] << 8)); }
        // The low word comes first: the bytes bd 04 ef fe give 0xfeef04bd. Widening to unsigned
        // before the shift keeps the high half out of an int's sign bit.
        juce::uint32 dword (size_t at) const  { return (juce::uint32) word (at) | ((juce::uint32) word (at + 2) << 16); }

        // Reads up to the terminating zero and leaves the offset just past it, so that the caller
        // can go on from there.
        juce::String utf16 (size_t& at) const
        {
            juce::String s;

            for (; word (at) != 0; at += 2)
                s += (juce::juce_wchar) word (at);

            at += 2;
            return s;
        }

        // Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
        static size_t align (size_t at)   { return (at + 3) & ~(size_t) 3; }
    };

   #if ! JUCE_WINDOWS
    std::vector<Resource> readResFile (const juce::MemoryBlock& file)
    {
        std::vector<Resource> resources;
        Reader r { static_cast<const juce::uint8*> (file.getData()), file.getSize() };

        // 32 bytes is the smallest header: two sizes (8), a numeric type and name (4 each) and the
        // fixed fields (16). An empty file gives an empty list.
        while (r.pos + 32 <= r.size)
        {
            const auto dataSize = r.dword (r.pos);
            const auto headerSize = r.dword (r.pos + 4);
            size_t at = r.pos + 8;

            // The word 0xffff announces a numeric id in the next word; anything else is the start
            // of a text name, which is skipped. Each call moves the offset on, so type must be
            // read before name.
            auto idOrName = [&]
            {
                if (r.word (at) == 0xffff) { const int id = r.word (at + 2); at += 4; return id; }
                r.utf16 (at);
                return -1;
            };

            Resource res;
            res.type = idOrName();
            res.name = idOrName();
            at = Reader::align (at);
            // A four-byte data version and two bytes of memory flags come before the language.
            res.language = r.word (at + 6);
            res.data = juce::MemoryBlock (r.data + r.pos + headerSize, dataSize);

            // A 32-bit .res file opens with an empty entry of type 0, which would upset the test's
            // count of two.
            if (res.type != 0)
                resources.push_back (res);

            // The sizes leave out the padding between entries: an entry at 32 with a header of 32
            // and 605 bytes of data ends at 669, and the next starts at 672.
            r.pos = Reader::align (r.pos + headerSize + dataSize);
        }

        return resources;
    }

   #endif

    struct VersionNode
    {
        juce::String key;
        juce::MemoryBlock value;
        int type = 0;
        std::vector<VersionNode> children;

        juce::String text() const
        {
            return juce::String (juce::CharPointer_UTF16 ((const juce::CharPointer_UTF16::CharType*) value.getData()));
        }
    };

    // A node is three words (length, value length, type), its key, its value and then its
    // children, with key and value each padded to four bytes. The offsets of all nodes count from
    // the start of the whole block, so the padding comes out right at any depth.
    VersionNode readVersionNode (const Reader& r, size_t start)
    {
        VersionNode node;
        const auto length = r.word (start);
        const auto valueLength = r.word (start + 2);
        node.type = r.word (start + 4);

        size_t at = start + 6;
        node.key = r.utf16 (at);
        at = Reader::align (at);

        // Type 1 is text, whose length counts UTF-16 units: "1.0.0" and its zero are 6 units, so
        // 12 bytes. A binary value's length is in bytes already.
        const size_t valueBytes = node.type == 1 ? valueLength * 2u : valueLength;
        node.value = juce::MemoryBlock (r.data + at, valueBytes);
        at = Reader::align (at + valueBytes);

        // The length covers the children too. In a leaf, padding can carry the offset past the
        // end, say to 32 where the length is 30, so the test is for less and not for unequal.
        while (at < start + length)
        {
            node.children.push_back (readVersionNode (r, at));
            at = Reader::align (at + r.word (at));
        }

        return node;
    }

   #if JUCE_WINDOWS
    std::vector<Resource> scannerResources()
    {
        std::vector<Resource> resources;
        const auto exe = scannerExecutable();
        // Loaded as data only, so none of the scanner's code runs in the test.
        const auto module = LoadLibraryExW (exe.getFullPathName().toWideCharPointer(), nullptr,
                                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);

        if (module == nullptr)
            return resources;

        // Goes through types, then names, then languages. The callbacks are plain function
        // pointers and can capture nothing, so the list's address travels through the LONG_PTR
        // parameter.
        EnumResourceTypesW (module, [] (HMODULE m, LPWSTR type, LONG_PTR list) -> BOOL
        {
            return EnumResourceNamesW (m, type, [] (HMODULE m2, LPCWSTR t, LPWSTR name, LONG_PTR l) -> BOOL
            {
                return EnumResourceLanguagesW (m2, t, name, [] (HMODULE m3, LPCWSTR t3, LPCWSTR n3, WORD language, LONG_PTR l3) -> BOOL
                {
                    const auto found = FindResourceExW (m3, t3, n3, language);
                    const auto* bytes = LockResource (LoadResource (m3, found));

                    Resource res;
                    res.type = IS_INTRESOURCE (t3) ? (int) (ULONG_PTR) t3 : -1;
                    res.name = IS_INTRESOURCE (n3) ? (int) (ULONG_PTR) n3 : -1;
                    res.language = language;
                    // Copied here because the bytes belong to the module, which is freed below.
                    res.data = juce::MemoryBlock (bytes, SizeofResource (m3, found));
                    reinterpret_cast<std::vector<Resource>*> (l3)->push_back (res);
                    return TRUE;
                }, l);
            }, list);
        }, reinterpret_cast<LONG_PTR> (&resources));

        FreeLibrary (module);
        // Puts the version information (16) ahead of the manifest (24), the order in which the
        // test takes them.
        std::sort (resources.begin(), resources.end(), [] (const Resource& a, const Resource& b) { return a.type < b.type; });
        return resources;
    }
   #else
    // Gives an empty block if windres cannot be started, takes over a minute or fails.
    juce::MemoryBlock compileResources (const juce::File& output)
    {
        juce::ChildProcess windres;
        const juce::StringArray command { TELVOR_WINDRES, "--preprocessor=cpp",
                                          "-I", TELVOR_RESOURCE_DIR, "-O", "res",
                                          juce::String (TELVOR_RESOURCE_DIR) + "/TelvorPluginScanner.rc",
                                          "-o", output.getFullPathName() };

        if (! windres.start (command) || ! windres.waitForProcessToFinish (60000) || windres.getExitCode() != 0)
            return {};

        juce::MemoryBlock data;
        output.loadFileAsData (data);
        return data;
    }

    std::vector<Resource> scannerResources()
    {
        if (juce::String (TELVOR_WINDRES).isEmpty())
            return {};

        // The temporary file is deleted on return, by when its contents have been copied into the
        // list.
        juce::TemporaryFile output (".res");
        return readResFile (compileResources (output.getFile()));
    }
   #endif
}

TEST (VersionResource, HoldsExactlyTheVersionStringsAndManifest)
{
    // Exactly two resources: one version information and one manifest, nothing else.
    const auto resources = scannerResources();
    ASSERT_EQ (resources.size(), 2u);

    // The version information: RT_VERSION (16), id 1.
    const auto& version = resources[0];
    EXPECT_EQ (version.type, 16);
    EXPECT_EQ (version.name, 1);
    EXPECT_EQ (version.language, 0x409);

    const Reader r { static_cast<const juce::uint8*> (version.data.getData()), version.data.getSize() };
    const auto root = readVersionNode (r, 0);
    EXPECT_EQ (root.key, "VS_VERSION_INFO");
    // The size of the fixed version block, which also keeps the offsets read below within it.
    ASSERT_EQ (root.value.getSize(), 52u);

    const Reader fixed { static_cast<const juce::uint8*> (root.value.getData()), root.value.getSize() };
    EXPECT_EQ (fixed.dword (0), 0xfeef04bdu);
    EXPECT_EQ (fixed.dword (8), 0x00010000u);     // file version 1.0
    EXPECT_EQ (fixed.dword (12), 0u);             //              .0.0
    EXPECT_EQ (fixed.dword (16), 0u);             // product version 0.0
    EXPECT_EQ (fixed.dword (20), 0u);             //                 .0.0

    std::map<juce::String, const VersionNode*> blocks;

    for (const auto& child : root.children)
        blocks[child.key] = &child;

    // Checked before the lookups below, as operator[] would add a null pointer for a missing key.
    ASSERT_EQ (blocks.size(), 2u);
    ASSERT_EQ (blocks.count ("StringFileInfo"), 1u);
    ASSERT_EQ (blocks.count ("VarFileInfo"), 1u);

    const auto& tables = blocks["StringFileInfo"]->children;
    ASSERT_EQ (tables.size(), 1u);
    EXPECT_EQ (tables[0].key, "040904e4");   // US English, code page 1252

    std::map<juce::String, juce::String> strings;

    for (const auto& s : tables[0].children)
        strings[s.key] = s.text();

    const std::map<juce::String, juce::String> expected {
        { "CompanyName",     "TELVOR" },
        { "FileDescription", "TELVOR Plugin Scanner" },
        { "FileVersion",     "1.0.0" },
        { "ProductName",     "TELVOR Plugin Scanner" },
        { "ProductVersion",  "1.0.0" } };

    // The map folds strings of the same key into one, so the nodes are counted as well.
    EXPECT_EQ (tables[0].children.size(), 5u);
    EXPECT_EQ (strings, expected);

    const auto& translation = blocks["VarFileInfo"]->children;
    ASSERT_EQ (translation.size(), 1u);
    const Reader t { static_cast<const juce::uint8*> (translation[0].value.getData()), translation[0].value.getSize() };
    // The same pair as in the table's key, here as two binary words: 0x04e4 is 1252.
    EXPECT_EQ (t.word (0), 0x409);
    EXPECT_EQ (t.word (2), 1252);

    // The manifest: RT_MANIFEST (24), id 1.
    const auto& manifest = resources[1];
    EXPECT_EQ (manifest.type, 24);
    EXPECT_EQ (manifest.name, 1);
    const auto xml = juce::parseXML (manifest.data.toString());
    ASSERT_NE (xml, nullptr);

    const auto* level = xml->getChildByName ("trustInfo")->getChildByName ("security")
                           ->getChildByName ("requestedPrivileges")->getChildByName ("requestedExecutionLevel");
    ASSERT_NE (level, nullptr);
    // The scanner runs with the rights of whoever starts it, without asking for elevation.
    EXPECT_EQ (level->getStringAttribute ("level"), "asInvoker");
    EXPECT_EQ (level->getStringAttribute ("uiAccess"), "false");

    const auto* identity = xml->getChildByName ("dependency")->getChildByName ("dependentAssembly")->getChildByName ("assemblyIdentity");
    ASSERT_NE (identity, nullptr);
    EXPECT_EQ (identity->getStringAttribute ("name"), "Microsoft.Windows.Common-Controls");
    EXPECT_EQ (identity->getStringAttribute ("version"), "6.0.0.0");
}
