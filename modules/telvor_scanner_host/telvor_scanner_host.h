/*******************************************************************************
 Copyright (c) 2026 TELVOR

 Permission to use, copy, modify, and/or distribute this software for any purpose with or
 without fee is hereby granted, provided that the above copyright notice and this permission
 notice appear in all copies.

 THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS
 SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE
 AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
 WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF CONTRACT,
 NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR
 PERFORMANCE OF THIS SOFTWARE.

 This folder is the whole module: a host may add it by itself (juce_add_module, or by path), with
 the other TELVOR module it names among its dependencies.

 The declaration below is read by JUCE's module tools (juce_add_module).

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 telvor_scanner_host
  vendor:             TELVOR
  version:            1.0.0
  license:            ISC
  name:               TELVOR Plugin Scanner coordinator
  description:        Scans VST3 and CLAP plug-ins out of process: starts TELVOR Plugin Scanner processes, speaks to them over JUCE's child-process link, and keeps a pool of them with time-outs, crash retry, a cache and reports, so that a plug-in that crashes or hangs cannot take the host down.
  dependencies:       juce_core, juce_events, juce_audio_processors, telvor_scanner_wire
  mingwLibs:          bcrypt
  windowsLibs:        bcrypt
  minimumCppStandard: 17

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define TELVOR_SCANNER_HOST_H_INCLUDED

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <telvor_scanner_wire/telvor_scanner_wire.h>

/*  What a host may rely on, all in namespace telvor, is what this header includes, in three
    public folders:

      types/        what both ways in take and give: ScannerOptions (how scanners are run),
                    ScannerLimits (what a scanner may take of the machine), ModuleRules (a
                    user's time-outs and skip list), ModuleFormat (VST3 or CLAP), ScanResult
                    (what one module's scan found), ScanCancellation (ending a scan from any
                    thread)
      job/          a whole scan of files and folders, as telvor-scan runs it: ScanJob finds the
                    modules, takes unchanged ones from its cache, scans the rest with a pool of
                    scanners; ScanReport writes what it found
      plugin_list/  the way in for a JUCE host's juce::KnownPluginList:
                    OutOfProcessPluginScanner (the scanner the list installs; installIn),
                    ScannedFormats (the formats to add to the host's manager),
                    SafeSearchVST3Format (the framework's VST3 format with a search no file
                    name can crash), ClapListingFormat (finds and describes CLAP modules, in
                    scanners, but does not play them); the rest of this folder is detail

    and DisplayText (boundary/): text from a scan (a file's or plug-in's name, a reason) made
    safe to show, escaped and bounded.

    Everything else is in telvor::detail, in folders by topic, and may change; a folder uses
    only types/ and those listed before it (the tests check it):

      boundary/   where what comes from outside enters the host, each with its bounds stated:

                    what a scanner sends    LinkFrameReader (frames), ScannerReplyChecker
                                            (every reply checked against its request, decoded)
                    what a scanner prints   OutputTail
                    what a scanner leaves   LeftBehindLog
                    files on disk           SafeFiles, NativePath (names of any bytes),
                                            BoundedJson (cache, journal, moduleinfo.json)
                    what reaches a screen   DisplayText (public, above)

      files/      ModuleFinder, ModuleFingerprint, ModuleInfo, ShadowBundle, ScanCache,
                  ScannerFolder, FileLock: modules, bundles and the host's own files on disk
      process/    ScannerCoordinator, ScannerProcess, ChildProcessLink, PrivatePipeConnection,
                  LaunchThread: one scanner, its process (held by a reaper or a job object,
                  within its bounds) and its link; UserWindows: the windows a scanner's
                  plug-in has open for its user
      session/    ScannerPool, ScannerSession: scanners reused across modules, and the rule
                  for when a module is tried once more in a fresh scanner (ScannerSupply,
                  WindowWait, LoadProbeDiagnosis, ModuleClock); ModulesInHand: the modules
                  being scanned, which a user may skip

    The chain from a job to a scanner and back:

      ScanJob -> ScannerPool -> ScannerSession -> ScannerCoordinator -> ScannerProcess
                                                                      -> ChildProcessLink -> (pipe)
      OutOfProcessPluginScanner -> ScannerSession -> ...
      (pipe) -> LinkFrameReader -> ScannerReplyChecker -> ScannerCoordinator -> ScannerSession
             -> ScanResult
*/

#include "types/ScannerLimits.h"
#include "types/ModuleRules.h"
#include "types/ScannerOptions.h"
#include "types/ScanCancellation.h"
#include "types/ScanResult.h"
#include "types/ModuleFormat.h"
#include "job/ScanReport.h"
#include "job/ScanJob.h"
#include "boundary/DisplayText.h"
#include "plugin_list/OutOfProcessPluginScanner.h"
#include "plugin_list/SafeSearchVST3Format.h"
#include "plugin_list/ClapListingFormat.h"
#include "plugin_list/ScannedFormats.h"
