/*******************************************************************************
 Copyright (c) 2026 TELVOR. Provided under the ISC licence, whose text is in the file
 LICENSE at the root of the project and beside the installed modules.

 The declaration below is read by JUCE's module tools (juce_add_module).

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 telvor_scanner_host
  vendor:             TELVOR
  version:            1.0.0
  license:            ISC
  name:               TELVOR Plugin Scanner coordinator
  description:        Scans VST3 plug-ins out of process: starts TELVOR Plugin Scanner processes, speaks to them over JUCE's child-process link, and keeps a pool of them with time-outs, crash retry, a cache and reports, so that a plug-in that crashes or hangs cannot take the host down.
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

#include "host/ScanCancellation.h"
#include "host/ScanResult.h"
#include "host/OutputTail.h"
#include "host/ScannerLimits.h"
#include "host/ScannerProcess.h"
#include "host/LinkFrameReader.h"
#include "host/PrivatePipeConnection.h"
#include "host/ChildProcessLink.h"
#include "host/ScannerReplyChecker.h"
#include "host/ScannerCoordinator.h"
#include "host/NativePath.h"
#include "host/SafeFiles.h"
#include "host/FileLock.h"
#include "host/ScannerFolder.h"
#include "host/LaunchThread.h"
#include "host/LeftBehindLog.h"
#include "host/ScannerSession.h"
#include "host/ScannerPool.h"
#include "host/BoundedJson.h"
#include "host/ModuleFinder.h"
#include "host/SafeSearchVST3Format.h"
#include "host/ModuleFingerprint.h"
#include "host/ModuleInfo.h"
#include "host/ShadowBundle.h"
#include "host/ScanCache.h"
#include "host/ScanReport.h"
#include "host/ScanJob.h"
#include "host/ScanWindowWatch.h"
#include "host/OutOfProcessPluginScanner.h"
