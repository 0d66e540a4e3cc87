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

 This folder is the whole module: a host may add it by itself (juce_add_module, or by path).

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
