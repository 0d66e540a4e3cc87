// Prints where one scanner's time goes over the in-process scan of the same modules: the log
// lines it flushes to disk before it answers, the link's round trip, loading the module in
// another process, and starting and quitting scanners, shared by the modules each one scans.
//
// Usage: telvor-scanner-profile [copies-per-module] [round-trips]

#include "BenchModules.h"

#include <telvor_scanner_host/process/ScannerCoordinator.h>

#include <iostream>
#include <thread>

namespace
{
    double nowMs()    { return juce::Time::getMillisecondCounterHiRes(); }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }

    // Sends one request and waits for its "done"; the time it took, or a negative value.
    double roundTrip (ScannerCoordinator& scanner, const juce::String& format, const juce::String& file)
    {
        const auto start = nowMs();
        scanner.sendScanRequest (format, file);

        while (auto reply = scanner.waitForReply (30000))
            if (reply->type == ScannerMessages::doneType)
                return nowMs() - start;

        return -1.0;
    }

    struct Scanner
    {
        explicit Scanner (const juce::File& logs)
        {
            ScannerCoordinator::Options options;
            options.executable = ScannerOptions::defaultExecutable();
            options.logDirectory = logs;

            const auto start = nowMs();
            ok = coordinator.launch (options).wasOk() && roundTrip (coordinator, "none", "/profile/first") >= 0;
            startMs = nowMs() - start;
        }

        double quit()
        {
            const auto start = nowMs();
            coordinator.sendQuit();
            coordinator.getProcess().waitForExit (10000);
            return nowMs() - start;
        }

        ScannerCoordinator coordinator;
        bool ok = false;
        double startMs = 0;
    };

    // Writes a line and flushes it as the scanner's log does; how long that took.
    double writeLogLine (juce::FileOutputStream& out)
    {
        const juce::String line ("[Scanner] Scanning single plugin: /usr/lib/vst3/ZamComp.vst3 (format: VST3)");
        const auto start = nowMs();
        out.write (line.toRawUTF8(), line.getNumBytesAsUTF8());
        out.writeByte ('\n');
        out.flush();
        return nowMs() - start;
    }

    void row (const juce::String& what, double ms, const juce::String& note = {})
    {
        std::cout << "| " << what.paddedRight (' ', 48) << " | " << juce::String (ms, 3).paddedLeft (' ', 8) << " ms | "
                  << note.paddedRight (' ', 40) << " |" << std::endl;
    }
}

namespace
{
    struct Figures
    {
        std::vector<double> starts, quits, emptyTrips, logLines, differences;
        double inProcessMs = 0, throughScannerMs = 0, linesPerRequest = 0;
        int modules = 0, trips = 0;
    };

    // Starting and quitting scanners.
    bool measureStarts (const juce::File& logs, Figures& f)
    {
        for (int i = 0; i < 10; ++i)
        {
            Scanner scanner (logs);

            if (! scanner.ok)
                return false;

            f.starts.push_back (scanner.startMs);
            f.quits.push_back (scanner.quit());
        }

        return true;
    }

    // The lines that the scanner logs for a request before it answers: all but the one that
    // says the answer was sent.
    double linesBeforeAnswer (Scanner& scanner, const juce::String& requestLine)
    {
        const auto lines = scanner.coordinator.getProcess().getOutputLines();
        const auto requests = std::count_if (lines.begin(), lines.end(), [&] (const juce::String& l) { return l.startsWith (requestLine); });
        const auto before = std::count_if (lines.begin(), lines.end(), [&] (const juce::String& l)
        {
            return ! l.startsWith ("[Scanner] DONE sent") && ! l.startsWith ("[Scanner] Received QUIT");
        });

        return requests > 0 ? (double) before / (double) requests : 0.0;
    }

    // Round trips that load nothing, in turns with a log line written and flushed here, in the
    // folder where the scanner logs, so that both see the disk in the same mood; then modules,
    // in this process and through the running scanner (which is not replaced here), taken in
    // turns, so that a slow spell of the machine weighs on both sides alike.
    void measureTrips (const juce::File& logs, const juce::StringArray& inProcessSet, const juce::StringArray& scannerSet, Figures& f)
    {
        Scanner scanner (logs);

        {
            juce::FileOutputStream out (logs.getChildFile ("profile.log"));

            for (int i = 0; i < f.trips; ++i)
            {
                f.emptyTrips.push_back (roundTrip (scanner.coordinator, "none", "/profile/" + juce::String (i)));
                f.logLines.push_back (writeLogLine (out));
            }
        }

        juce::VST3PluginFormat format;

        for (int i = 0; i < scannerSet.size(); ++i)
        {
            juce::OwnedArray<juce::PluginDescription> found;
            const auto start = nowMs();
            format.findAllTypesForFile (found, inProcessSet[i]);
            f.inProcessMs += nowMs() - start;

            const auto here = nowMs() - start;
            const auto there = roundTrip (scanner.coordinator, "VST3", scannerSet[i]);
            f.throughScannerMs += there;
            f.differences.push_back (there - here);
        }

        scanner.quit();
        f.linesPerRequest = linesBeforeAnswer (scanner, "[Scanner] Received message from coordinator");
        f.modules = scannerSet.size();
    }

    // A few large modules take most of the time, and their time varies by tens of percent from
    // one load to the next, so the breakdown is of the typical module's difference (the
    // median), and the means give the total.
    void printBreakdown (const Figures& f)
    {
        const auto logLine = median (f.logLines);
        const auto n = (double) f.modules;
        const auto modulesPerScanner = ScannerOptions().modulesPerScanner;

        const auto perModuleInProcess = f.inProcessMs / n;
        const auto perModuleThroughScanner = f.throughScannerMs / n;
        const auto logging = f.linesPerRequest * logLine;
        const auto link = median (f.emptyTrips) - logging;
        const auto startAndQuit = (median (f.starts) + median (f.quits)) / modulesPerScanner;
        const auto typicalDifference = median (f.differences);
        const auto loading = typicalDifference - logging - link;

        std::cout << f.modules << " modules, each scanned once in this process and once through one scanner, in turns; "
                  << f.trips << " empty round trips; 10 scanners started" << std::endl;
        std::cout << "| what, per module                                 |     time    | how it is measured                       |" << std::endl;
        std::cout << "|--------------------------------------------------|-------------|------------------------------------------|" << std::endl;
        row ("in process (findAllTypesForFile)", perModuleInProcess, "mean");
        row ("through one running scanner, to its answer", perModuleThroughScanner, "mean");
        row ("starting and quitting a scanner, shared", startAndQuit, juce::String (median (f.starts) + median (f.quits), 1) + " ms per " + juce::String (modulesPerScanner) + " modules");
        row ("total over in process", perModuleThroughScanner - perModuleInProcess + startAndQuit,
             juce::String ((perModuleThroughScanner + startAndQuit) / perModuleInProcess, 3) + " x in process");
        row ("a typical module's difference", typicalDifference, "median of (through scanner - in process)");
        row ("  log lines flushed before the answer", logging, juce::String (f.linesPerRequest, 1) + " lines x " + juce::String (logLine, 3) + " ms (one line, flushed)");
        row ("  link round trip, without its log lines", link, "median empty round trip - its lines");
        row ("  the rest (loading in another process)", loading, "difference - the two above");
    }

    // The largest module, loaded in two scanners at once against one after the other: how much
    // a pool of two can gain on this machine from the modules that take most of the time.
    void printTwoAtOnce (const juce::File& work, const juce::File& logs)
    {
        std::vector<double> ratios;
        auto largest = BenchModules::zam();
        std::sort (largest.begin(), largest.end(), [] (const juce::String& a, const juce::String& b)
        {
            return juce::File (a).findChildFiles (juce::File::findFiles, true, "*.so")[0].getSize()
                 > juce::File (b).findChildFiles (juce::File::findFiles, true, "*.so")[0].getSize();
        });

        const auto copiesOfLargest = BenchModules::copies ({ largest[0] }, work.getChildFile ("largest"), 20);
        Scanner first (logs), second (logs);

        for (int i = 0; i + 3 < copiesOfLargest.size(); i += 4)
        {
            auto start = nowMs();
            roundTrip (first.coordinator, "VST3", copiesOfLargest[i]);
            roundTrip (second.coordinator, "VST3", copiesOfLargest[i + 1]);
            const auto oneAfterTheOther = nowMs() - start;

            start = nowMs();
            std::thread other ([&] { roundTrip (second.coordinator, "VST3", copiesOfLargest[i + 3]); });
            roundTrip (first.coordinator, "VST3", copiesOfLargest[i + 2]);
            other.join();
            ratios.push_back ((nowMs() - start) / oneAfterTheOther);
        }

        first.quit();
        second.quit();
        std::cout << "two copies of " << juce::File (largest[0]).getFileName() << " loaded in two scanners at once take "
                  << juce::String (median (ratios), 3) << " x the time of one after the other (0.5 would be two full cores)" << std::endl;
    }
}

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI framework;
    const auto copies = argc > 1 ? juce::jmax (1, atoi (argv[1])) : 6;
    Figures figures;
    figures.trips = argc > 2 ? juce::jmax (1, atoi (argv[2])) : 200;

    const auto work = juce::File::createTempFile ("telvor-profile");
    const auto logs = work.getChildFile ("logs");
    logs.createDirectory();

    const auto inProcessSet = BenchModules::copies (BenchModules::zam(), work.getChildFile ("in-process"), copies);
    const auto scannerSet = BenchModules::copies (BenchModules::zam(), work.getChildFile ("scanner"), copies);

    if (scannerSet.isEmpty())
    {
        std::cerr << "no VST3 modules in /usr/lib/vst3 (install zam-plugins)" << std::endl;
        return 1;
    }

    if (! measureStarts (logs, figures))
    {
        std::cerr << "the scanner did not start" << std::endl;
        return 1;
    }

    measureTrips (logs, inProcessSet, scannerSet, figures);
    printBreakdown (figures);
    printTwoAtOnce (work, logs);

    work.deleteRecursively();
    return 0;
}
