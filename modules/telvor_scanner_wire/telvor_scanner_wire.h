/*******************************************************************************
 Copyright (c) 2026 TELVOR. Provided under the ISC licence, whose text is in the file
 LICENSE at the root of the project and beside the installed modules.

 The declaration below is read by JUCE's module tools (juce_add_module).

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 telvor_scanner_wire
  vendor:             TELVOR
  version:            1.0.0
  license:            ISC
  name:               TELVOR Plugin Scanner messages
  description:        What the TELVOR Plugin Scanner and its coordinator share: the messages they exchange over JUCE's child-process link, written and read in one place for both ends, the layouts of the modules both ends look at, and the scanner's role as the reaper that holds a scanner on Linux.
  dependencies:       juce_core, juce_audio_processors
  minimumCppStandard: 17

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define TELVOR_SCANNER_WIRE_H_INCLUDED

#include "wire/Utf8Text.h"
#include "wire/ScannerMessages.h"
#include "wire/ScannerReaper.h"
#include "wire/LibraryProbe.h"
#include "wire/Vst3Bundle.h"
#include "wire/ClapModule.h"
