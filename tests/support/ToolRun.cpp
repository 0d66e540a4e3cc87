#include "ToolRun.h"
#include "TestFiles.h"

#include <telvor_scanner_host/process/ScannerProcess.h>

using telvor::detail::ScannerProcess;

ToolRun runScanTool (const juce::StringArray& arguments, const std::map<juce::String, juce::String>& environment, int timeoutMs)
{
    ScannerProcess tool;
    ScannerProcess::Options options;
    options.arguments = arguments;
    options.environment = environment;

   #if JUCE_LINUX
    // Under a reaper, which alone can tell the tool's own peak memory; as a subreaper, so that
    // the tool runs as a user runs it, outside a namespace.
    options.reaper = scannerExecutable();
    options.usePidNamespace = false;
   #endif

    ToolRun run;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    if (tool.start (scanToolExecutable(), options) && tool.waitForExit (timeoutMs))
    {
        run.status = tool.getExitCode();
        run.output = tool.getOutputLines().joinIntoString ("\n") + "\n" + tool.getErrorLines().joinIntoString ("\n");
        run.peakMemoryBytes = tool.getPeakMemoryBytes();
    }

    run.seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    return run;
}
