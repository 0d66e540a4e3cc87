#pragma once

// What every test file starts with: GoogleTest, the public modules, and the tests' own helpers.
// A test of a part of telvor::detail includes that part's header itself.

#include "CacheChecks.h"
#include "EnvironmentVariable.h"
#include "InterruptedScan.h"
#include "LogLines.h"
#include "NativeFiles.h"
#include "Processes.h"
#include "ScannerTest.h"
#include "TemporaryDirectory.h"
#include "TestFiles.h"
#include "ToolRun.h"

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <gtest/gtest.h>

namespace juce
{
    // Readable failure messages for the framework's text types.
    inline void PrintTo (const String& s, std::ostream* os)        { *os << '"' << s.toStdString() << '"'; }
    inline void PrintTo (const StringArray& a, std::ostream* os)   { *os << "\n  " << a.joinIntoString ("\n  ").toStdString(); }
}
