#if defined (_WIN32) && ! defined (NOMINMAX)
 // The system's headers must not define min and max over the standard library's.
 #define NOMINMAX
#endif

#include "telvor_scanner_host.h"

#include "types/ScannerLimits.cpp"
#include "types/ModuleRules.cpp"
#include "types/ScannerOptions.cpp"
#include "types/ScanCancellation.cpp"
#include "types/ScanResult.cpp"
#include "types/ModuleFormat.cpp"

#include "boundary/NativePath.cpp"
#include "boundary/SafeFiles.cpp"
#include "boundary/DisplayText.cpp"
#include "boundary/OutputTail.cpp"
#include "boundary/LinkFrameReader.cpp"
#include "boundary/ScannerReplyChecker.cpp"
#include "boundary/LeftBehindLog.cpp"
#include "boundary/BoundedJson.cpp"

#include "process/ScannerProcess.cpp"
#include "process/ChildProcessLink.cpp"
#include "process/ScannerCoordinator.cpp"
#include "process/LaunchThread.cpp"

#include "files/ScannerFolder.cpp"
#include "files/ModuleFinder.cpp"
#include "files/ModuleFingerprint.cpp"
#include "files/ModuleInfo.cpp"
#include "files/ShadowBundle.cpp"
#include "files/ScanCache.cpp"

#include "session/ModulesInHand.cpp"
#include "session/ModuleClock.cpp"
#include "session/ScannerSupply.cpp"
#include "session/WindowWait.cpp"
#include "session/LoadProbeDiagnosis.cpp"
#include "session/ScannerSession.cpp"
#include "session/ScannerPool.cpp"

#include "job/ScanReport.cpp"
#include "job/ScanJob.cpp"
#include "plugin_list/ScanWindowWatch.cpp"
#include "plugin_list/ScanOutcomes.cpp"
#include "plugin_list/ListWriteSpacing.cpp"
#include "plugin_list/ListDelivery.cpp"
#include "plugin_list/ScanThreads.cpp"
#include "plugin_list/OutOfProcessPluginScanner.cpp"
#include "plugin_list/SafeSearchVST3Format.cpp"
#include "plugin_list/ClapListingFormat.cpp"
#include "plugin_list/ScannedFormats.cpp"

#if JUCE_WINDOWS
 #include "boundary/native/SafeFiles_windows.cpp"
 #include "files/native/FileLock_windows.cpp"
 #include "process/native/PrivatePipeConnection_windows.cpp"
 #include "process/native/WindowsChildText_windows.cpp"
 #include "process/native/ScannerProcess_windows.cpp"
 #include "process/native/UserWindows_windows.cpp"
#else
 #include "boundary/native/SafeFiles_posix.cpp"
 #include "files/native/FileLock_posix.cpp"
 #include "process/native/PrivatePipeConnection_posix.cpp"
 #include "process/native/ChildClone_linux.cpp"
 #include "process/native/ProcessTree_linux.cpp"
 #include "process/native/ScannerProcess_linux.cpp"
 #include "process/native/X11Display_linux.cpp"
 #include "process/native/X11Connection_linux.cpp"
 #include "process/native/UserWindows_linux.cpp"
#endif
