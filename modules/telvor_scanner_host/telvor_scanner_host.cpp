#if defined (_WIN32) && ! defined (NOMINMAX)
 // The system's headers must not define min and max over the standard library's.
 #define NOMINMAX
#endif

#include "telvor_scanner_host.h"

#include "host/ScanCancellation.cpp"
#include "host/ScanResult.cpp"
#include "host/OutputTail.cpp"
#include "host/ScannerLimits.cpp"
#include "host/ScannerProcess.cpp"
#include "host/LinkFrameReader.cpp"
#include "host/ChildProcessLink.cpp"
#include "host/ScannerReplyChecker.cpp"
#include "host/ScannerCoordinator.cpp"
#include "host/NativePath.cpp"
#include "host/ScannerFolder.cpp"
#include "host/LaunchThread.cpp"
#include "host/LeftBehindLog.cpp"
#include "host/BoundedJson.cpp"
#include "host/ModuleFinder.cpp"
#include "host/SafeSearchVST3Format.cpp"
#include "host/ModuleFingerprint.cpp"
#include "host/ModuleInfo.cpp"
#include "host/ShadowBundle.cpp"
#include "host/ScannerSession.cpp"
#include "host/ScannerPool.cpp"
#include "host/ScanReport.cpp"
#include "host/ScanCache.cpp"
#include "host/ScanJob.cpp"
#include "host/ScanWindowWatch.cpp"
#include "host/OutOfProcessPluginScanner.cpp"

#if JUCE_WINDOWS
 #include "host/native/FileLock_windows.cpp"
 #include "host/native/PrivatePipeConnection_windows.cpp"
 #include "host/native/SafeFiles_windows.cpp"
 #include "host/native/ScannerProcess_windows.cpp"
#else
 #include "host/native/FileLock_posix.cpp"
 #include "host/native/PrivatePipeConnection_posix.cpp"
 #include "host/native/SafeFiles_posix.cpp"
 #include "host/native/ScannerProcess_posix.cpp"
#endif
