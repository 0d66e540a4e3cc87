#include "telvor_scanner_wire.h"

#include "wire/Utf8Text.cpp"
#include "wire/ScannerMessages.cpp"
#include "wire/Vst3Bundle.cpp"
#include "wire/LibraryProbe.cpp"
#include "wire/ClapModule.cpp"
