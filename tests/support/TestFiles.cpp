/*
 * Locates the programs, fixtures and plug-ins that tests use, and copies, enlarges or checks files
 * for them. The locations are compiled in as TELVOR_ constants and pass through buildPath(), which
 * adapts them to Wine or to a relocated copy, so a new location should go through it as well. The
 * functions that name a module to scan hide that Windows takes the file inside a bundle and Linux
 * the bundle itself.
 */
#include "TestFiles.h"

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_host/files/ModuleFinder.h>

#include <gtest/gtest.h>

namespace
{
    // The build's paths are the build machine's. Under Wine that machine's root is drive Z:.
    // A run that cannot reach the build (another user's, under a private folder) is given a
    // copy of what it needs, and told where (run-unprivileged.sh).
    juce::File buildPath (const char* path)
    {
       #if JUCE_WINDOWS
        // For example, /home/b becomes Z:\home\b.
        return juce::File ("Z:" + juce::String (path).replaceCharacter ('/', '\\'));
       #else
        const juce::String text (path);

        // The build folder is tried first, so if it lies inside the source folder, its own copy
        // wins for the paths in it.
        for (const auto& [original, variable] : { std::pair<juce::String, const char*> { TELVOR_BUILD_DIR, "TELVOR_TEST_BUILD_DIR" },
                                                  std::pair<juce::String, const char*> { TELVOR_SOURCE_DIR, "TELVOR_TEST_SOURCE_DIR" } })
        {
            const auto copy = juce::SystemStats::getEnvironmentVariable (variable, {});

            // With /b as the original and /copy as its variable's value, /b/x becomes /copy/x. The
            // slash in the test keeps /b2/x from matching.
            if (copy.isNotEmpty() && (text == original || text.startsWith (original + "/")))
                return juce::File (copy + text.substring (original.length()));
        }

        return juce::File (text);
       #endif
    }

    const char* moduleExtension()
    {
       #if JUCE_WINDOWS
        return ".vst3";
       #else
        return ".so";
       #endif
    }
}

juce::File sourceFile (const juce::String& relativePath)
{
    return buildPath (TELVOR_SOURCE_DIR).getChildFile (relativePath);
}

juce::File scannerExecutable()
{
    return buildPath (TELVOR_SCANNER_PATH);
}

juce::File scanToolExecutable()
{
    // Borrowing the scanner's extension gives .exe on Windows and none where the scanner has none.
    return scannerExecutable().getSiblingFile ("telvor-scan").withFileExtension (scannerExecutable().getFileExtension());
}

juce::File hostileScannerExecutable()
{
    return buildPath (TELVOR_HOSTILE_SCANNER_PATH);
}

juce::File zamFolder()
{
    return buildPath (TELVOR_ZAM_DIR);
}

juce::File zamClapFolder()
{
    return buildPath (TELVOR_ZAM_CLAP_DIR);
}

juce::File clapFixture (const juce::String& behaviour)
{
    return buildPath (TELVOR_FIXTURE_DIR).getChildFile ("clap").getChildFile ("ClapFixture" + behaviour + ".clap");
}

juce::StringArray zamModules()
{
    return telvor::detail::ModuleFinder::findModules ({ zamFolder().getFullPathName() }, nullptr, true, { telvor::ModuleFormat::vst3 });
}

juce::File moduleBinary (const juce::File& bundle)
{
    // The search goes through all subfolders and the first match is taken. With no match, the
    // index yields an empty File rather than failing.
    return bundle.findChildFiles (juce::File::findFiles, true, juce::String ("*") + moduleExtension())[0];
}

juce::File fixtureBundle (const juce::String& name)
{
    return buildPath (TELVOR_FIXTURE_DIR).getChildFile (name + ".vst3");
}

juce::File moduleToScan (const juce::File& bundle)
{
   #if JUCE_WINDOWS
    return bundle.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
   #else
    return bundle;
   #endif
}

juce::File fixture (const juce::String& name)
{
    return moduleToScan (fixtureBundle (name));
}

juce::File copyBundle (const juce::File& bundle, const juce::File& targetDirectory, const juce::String& newName)
{
    const auto target = targetDirectory.getChildFile (newName + ".vst3");
    bundle.copyDirectoryTo (target);

    // A bundle may hold a module for more than one architecture, and each is renamed in its own
    // folder. The list is complete before the first rename, so renamed files are not met again.
    for (const auto& module : target.getChildFile ("Contents").findChildFiles (juce::File::findFiles, true, juce::String ("*") + moduleExtension()))
        module.moveFileTo (module.getSiblingFile (newName + moduleExtension()));

    return target;
}

void expectWellFormedXml (const juce::File& file)
{
    const auto text = file.loadFileAsString();
    const auto forbidden = [] (juce::juce_wchar c)
    {
        // XML 1.0 allows only tab, line feed and carriage return below U+0020, and excludes
        // surrogates, U+FFFE and U+FFFF.
        return (c < 0x20 && c != 0x9 && c != 0xa && c != 0xd) || (c >= 0xd800 && c < 0xe000) || c == 0xfffe || c == 0xffff || c > 0x10ffff;
    };

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        EXPECT_FALSE (forbidden (c)) << "a raw U+" << juce::String::toHexString ((int) c);
    }

    // A reference is itself made of harmless characters, so the loop above cannot catch a
    // forbidden one. Each round goes on after the next "&#".
    for (auto rest = text.fromFirstOccurrenceOf ("&#", false, false); rest.isNotEmpty(); rest = rest.fromFirstOccurrenceOf ("&#", false, false))
    {
        const auto reference = rest.upToFirstOccurrenceOf (";", false, false);
        // "x1f" is read as hexadecimal 0x1f, which is forbidden, and "10" as decimal, a line feed,
        // which is allowed.
        const auto value = reference.startsWithIgnoreCase ("x") ? reference.substring (1).getHexValue32() : reference.getIntValue();
        EXPECT_FALSE (forbidden ((juce::juce_wchar) value)) << "&#" << reference;
    }

   #if ! JUCE_WINDOWS
    juce::ChildProcess xmllint;
    // ASSERT leaves this function at once if the program cannot start, but the calling test
    // carries on.
    ASSERT_TRUE (xmllint.start (juce::StringArray { "xmllint", "--noout", file.getFullPathName() }))
        << "xmllint is not installed (the test set-up installs it)";
    // Reading until the output closes comes first, as it waits for xmllint to finish; the exit
    // code may not be there earlier.
    const auto said = xmllint.readAllProcessOutput();
    EXPECT_EQ (xmllint.getExitCode(), 0u) << said;
   #endif
}

void growModule (const juce::File& bundle, size_t bytes)
{
    // The padding is zero-filled and held in memory at full size before it is appended.
    const juce::MemoryBlock padding (bytes, true);
    EXPECT_TRUE (moduleBinary (bundle).appendData (padding.getData(), padding.getSize()));
}
