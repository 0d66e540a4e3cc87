#pragma once

#include <juce_core/juce_core.h>

/*  The files the tests work with: the programs and fixtures the build made, the project's own
    sources, the real plug-ins, and bundles made from them. Any thread.
*/

/** The scanner executable that the build made. */
juce::File scannerExecutable();

/** A file of the project's sources, by its path from the project's folder. */
juce::File sourceFile (const juce::String& relativePath);

/** telvor-scan, beside the scanner. */
juce::File scanToolExecutable();

/** The stand-in scanner that misbehaves as each module's name asks (tests/hostile). */
juce::File hostileScannerExecutable();

/** The folder of the real third-party bundles of the zam-plugins collection built for this
    system: Debian's package on Linux, the cross-built copy on Windows.
*/
juce::File zamFolder();

/** The folder of the CLAP builds of the same collection (Debian's on Linux, the cross-built
    copy's on Windows).
*/
juce::File zamClapFolder();

/** A CLAP fixture module, ClapFixture<behaviour>.clap. */
juce::File clapFixture (const juce::String& behaviour);

/** What a scan request names for each module in zamFolder(). */
juce::StringArray zamModules();

/** The shared library inside a bundle, the file whose time tells that a module changed. */
juce::File moduleBinary (const juce::File& bundle);

/** A fixture's bundle folder, Name.vst3. */
juce::File fixtureBundle (const juce::String& name);

/** What a scan request names for a bundle: the bundle itself on Linux, the module file inside
    it (Name.vst3/Contents/x86_64-win/Name.vst3) on Windows, where the framework's VST3 format
    examines the module file.
*/
juce::File moduleToScan (const juce::File& bundle);

/** What a scan request names for a fixture. */
juce::File fixture (const juce::String& name);

/** Copies a VST3 bundle under a new name (renaming the module inside it to match). */
juce::File copyBundle (const juce::File& bundle, const juce::File& targetDirectory, const juce::String& newName);

/** Makes a bundle's module bigger by some bytes after its end, which are never loaded: a job
    scans the biggest modules first.
*/
void growModule (const juce::File& bundle, size_t bytes);

/** Expects a file to be XML 1.0 that any parser reads: no character that XML forbids, raw or
    as a reference, and, on Linux, read by a parser that holds to the standard (xmllint, which
    the test set-up installs).
*/
void expectWellFormedXml (const juce::File& file);
