// Prints how long it takes to scan the same set of VST3 modules: in a process of its own on one
// thread and on two (PluginDirectoryScanner, as a JUCE host scans its list), through one
// scanner, through a pool of two, and as a rescan with a warm cache. The runs alternate within
// each round, so that a slow spell of the machine weighs on all of them, and each ratio is the
// median of the ratios within the rounds, printed with their spread. Then a scale run:
// thousands of copies of the smallest module through a pool of two with the cache, to show
// that the time per module and the cost of storing results stay flat. And a first scan of a
// thousand bundles that describe themselves in a moduleinfo.json, read and loaded.
//
// Usage: telvor-scan-benchmark [copies-per-module] [rounds] [scale-modules (0: none)] [scale-runs]
// (--in-process THREADS MODULE... is how it runs its in-process scans: it prints their time.)

#include "BenchModules.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace
{
    double nowMs()    { return juce::Time::getMillisecondCounterHiRes(); }

    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }

    juce::int64 bundleSize (const juce::File& bundle)
    {
        juce::int64 size = 0;

        for (const auto& entry : juce::RangedDirectoryIterator (bundle, true, "*", juce::File::findFiles))
            size += entry.getFileSize();

        return size;
    }

    // One scan of the scale run's modules through a pool of two with a fresh cache, timed as
    // each result arrives, and the cost of storing its results.
    struct ScaleFigures
    {
        double total = 0, toFirstResult = 0, firstTenth = 0, lastTenth = 0, storing = 0;
        int results = 0, failures = 0;
    };

    ScaleFigures scaleScan (const juce::File& work, const juce::File& logs, const juce::StringArray& modules, int run)
    {
        // Every result goes into the cache as it arrives, as in the tool; the listener notes when.
        struct Arrivals  : ScanJob::Listener
        {
            void moduleFinished (const ScanResult& r, int, int) override
            {
                failures += r.succeeded() ? 0 : 1;
                times.push_back (nowMs() - start);
            }

            double start = nowMs();
            std::vector<double> times;
            int failures = 0;
        } arrivals;

        ScanJob::Options options;
        options.numScanners = 2;
        options.cacheFile = work.getChildFile ("scale-cache" + juce::String (run) + ".json");
        options.scanners.logDirectory = logs;

        const auto outcome = ScanJob (options).run (modules, nullptr, &arrivals);

        ScaleFigures figures;
        figures.total = nowMs() - arrivals.start;
        figures.failures = arrivals.failures;
        figures.results = (int) arrivals.times.size();

        // Storing runs on a thread of its own beside the scanners, where its clock also counts
        // the time it waits for a core; so its cost is taken apart, by storing the same results
        // again into a new cache, one by one, and folding the journal in as the job does.
        const auto before = nowMs();
        {
            ScanCache again (work.getChildFile ("scale-cache-again" + juce::String (run) + ".json"), "bench");

            for (const auto& r : outcome.results)
                again.store (r);

            again.compact();
        }
        figures.storing = nowMs() - before;

        // The time per module over the first and the last tenth of the results, as the time
        // between results: the job's start (finding the modules, starting the scanners) comes
        // before the first result, and is shown apart.
        const auto& times = arrivals.times;

        if (times.size() < 2)
            return figures;

        const auto window = juce::jmax ((size_t) 1, (times.size() - 1) / 10);
        const auto perModule = [&] (size_t from) { return (times[from + window - 1] - times[from - 1]) / (double) window; };
        figures.toFirstResult = times[0];
        figures.firstTenth = perModule (1);
        figures.lastTenth = perModule (times.size() - window);
        return figures;
    }

    // Scans many copies of the smallest module with a pool of two and the cache, several times
    // over, and prints for each run the time per module near the start and near the end and the
    // time spent storing results. A tenth of a run lasts well under a second, where a slow spell
    // of the machine weighs heavily; the median over the runs is printed below them.
    std::string scaleRun (const juce::File& work, int count, int runs)
    {
        auto originals = BenchModules::zam();
        std::sort (originals.begin(), originals.end(), [] (const juce::String& a, const juce::String& b)
        {
            return bundleSize (juce::File (a)) < bundleSize (juce::File (b));
        });

        // The scanners are fresh processes in every run, so each run may load the same copies.
        const auto modules = BenchModules::copies ({ originals[0] }, work.getChildFile ("scale"), count);

        const auto logs = work.getChildFile ("scale-logs");
        logs.createDirectory();

        std::vector<ScaleFigures> all;

        for (int run = 0; run < runs; ++run)
            all.push_back (scaleScan (work, logs, modules, run));

        const auto cell = [] (double value, int decimals, const char* unit, int width)
        {
            return " " + juce::String (value, decimals).paddedLeft (' ', width) + " " + unit + " |";
        };

        std::ostringstream out;
        out << "\nscale: " << modules.size() << " copies of " << juce::File (originals[0]).getFileName()
            << ", pool of 2, with the cache, " << runs << (runs == 1 ? " run" : " runs") << std::endl;
        out << "| run | scan, total | to the first result | per module, first tenth | per module, last tenth | last / first | storing, total | storing / scan |" << std::endl;
        out << "|-----|-------------|--------------------|-------------------------|------------------------|--------------|----------------|----------------|" << std::endl;

        std::vector<double> ratios, shares;

        for (size_t i = 0; i < all.size(); ++i)
        {
            const auto& f = all[i];

            if (f.results < 2)
            {
                out << "| " << juce::String ((int) i + 1).paddedLeft (' ', 3) << " | " << f.results << " results, too few to time" << std::endl;
                continue;
            }

            ratios.push_back (f.lastTenth / f.firstTenth);
            shares.push_back (100.0 * f.storing / f.total);

            out << "| " << juce::String ((int) i + 1).paddedLeft (' ', 3) << " |"
                << cell (f.total, 1, "ms", 8) << cell (f.toFirstResult, 1, "ms", 15) << cell (f.firstTenth, 2, "ms", 20)
                << cell (f.lastTenth, 2, "ms", 19) << cell (ratios.back(), 3, "x", 10) << cell (f.storing, 1, "ms", 11)
                << cell (shares.back(), 2, "%", 12)
                << (f.failures > 0 ? " " + juce::String (f.failures) + " failed" : juce::String()) << std::endl;
        }

        if (! ratios.empty())
        {
            out << "median over the runs: last tenth / first tenth " << juce::String (median (ratios), 3)
                << " x, storing / scan " << juce::String (median (shares), 2) << " %" << std::endl;
        }

        return out.str();
    }

    // A whole scan as the tool runs it, with or without the cache.
    double scanWithJob (const juce::StringArray& modules, int numScanners, const juce::File& logs, const juce::File& cacheFile, bool rescanAll)
    {
        ScanJob::Options options;
        options.numScanners = numScanners;
        options.scanners.logDirectory = logs;
        options.cacheFile = cacheFile;
        options.rescanAll = rescanAll;

        const auto start = nowMs();
        const auto outcome = ScanJob (options).run (modules);
        const auto elapsed = nowMs() - start;

        if (! outcome.allSucceeded() || ! outcome.problems.isEmpty())
            std::cerr << "some modules failed to scan: " << outcome.problems.joinIntoString ("; ") << std::endl;

        if (! rescanAll && outcome.fromCache != modules.size())
            std::cerr << "the warm cache held " << outcome.fromCache << " of " << modules.size() << " modules" << std::endl;

        return elapsed;
    }
}

namespace
{
    // The in-process scan, in the process that this program starts for it: a module once loaded
    // stays loaded, so every in-process scan needs a fresh process, as a host that scans at
    // start-up has. Only the scan is timed, not the process's start.
    int scanInThisProcess (int numThreads, const juce::String& formatName, const juce::StringArray& modules)
    {
        // A host's in-process CLAP scan reads each module as the listing format does.
        std::unique_ptr<juce::AudioPluginFormat> owned;

        if (formatName == ClapModule::formatName)
            owned = std::make_unique<ClapListingFormat>();
        else
            owned = std::make_unique<juce::VST3PluginFormat>();

        auto& format = *owned;
        juce::KnownPluginList list;
        juce::PluginDirectoryScanner scanner (list, format, {}, false, {}, false);
        scanner.setFilesOrIdentifiersToScan (modules);

        const auto start = nowMs();
        const auto scanAll = [&]
        {
            juce::String name;

            while (scanner.scanNextFile (false, name))
            {}
        };

        std::vector<std::thread> others;

        for (int i = 1; i < numThreads; ++i)
            others.emplace_back (scanAll);

        scanAll();

        for (auto& t : others)
            t.join();

        std::cout << "ms " << (nowMs() - start) << " types " << list.getNumTypes() << std::endl;
        return 0;
    }

    // Plug-ins loaded on two threads at once in one process may crash it or hang it; such a run
    // is counted and made again, since it says nothing about the speed.
    int crashedInProcessRuns = 0;

    double scanInProcessOnce (int numThreads, const juce::String& formatName, const juce::StringArray& modules)
    {
        juce::StringArray command { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                    "--in-process", juce::String (numThreads), formatName };
        command.addArray (modules);

        juce::ChildProcess child;

        if (! child.start (command, juce::ChildProcess::wantStdOut))
        {
            std::cerr << "the in-process scan could not be started" << std::endl;
            return 0;
        }

        // Two threads in one process may also send a plug-in's FFT planner into a loop of its own.
        if (! child.waitForProcessToFinish (60000))
        {
            child.kill();
            return -1;
        }

        // Plug-ins print what they like; the figure is the line that starts with "ms ".
        const auto output = child.readAllProcessOutput();
        juce::StringArray tokens;

        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.startsWith ("ms "))
                tokens = juce::StringArray::fromTokens (line, false);

        if (tokens.size() < 4 || child.getExitCode() != 0)
            return -1;

        if (tokens[3].getIntValue() == 0)
            std::cerr << "the in-process scan found no plug-ins" << std::endl;

        return tokens[1].getDoubleValue();
    }

    double scanInProcess (int numThreads, const juce::StringArray& modules, const juce::String& formatName = "VST3")
    {
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            if (const auto ms = scanInProcessOnce (numThreads, formatName, modules); ms >= 0)
                return ms;

            ++crashedInProcessRuns;
        }

        std::cerr << "the in-process scan on " << numThreads << " threads failed ten times" << std::endl;
        std::exit (1);
    }

    // A first scan of many bundles that describe themselves in a moduleinfo.json, as the host
    // reads them (no scanner) and loading every one in a pool of two, alternated in each round.
    std::string describedRun (const juce::File& work, const juce::File& logs, int count, int rounds)
    {
       #ifdef TELVOR_DESCRIBED_BUNDLE
        const auto modules = BenchModules::copies ({ TELVOR_DESCRIBED_BUNDLE }, work.getChildFile ("described"), count);
        std::vector<double> read, loaded;

        const auto firstScan = [&] (bool loadAll)
        {
            ScanJob::Options options;
            options.numScanners = 2;
                options.scanners.logDirectory = logs;
            options.scanners.loadAll = loadAll;

            const auto start = nowMs();
            const auto outcome = ScanJob (options).run (modules);
            const auto elapsed = nowMs() - start;

            if (! outcome.allSucceeded())
                std::cerr << "some self-describing bundles failed to scan" << std::endl;

            return elapsed;
        };

        for (int round = 0; round < rounds; ++round)
        {
            read.push_back (firstScan (false));
            loaded.push_back (firstScan (true));
        }

        std::vector<double> ratios;

        for (size_t i = 0; i < read.size(); ++i)
            ratios.push_back (read[i] / loaded[i]);

        std::ostringstream out;
        out << "\nfirst scan of " << modules.size() << " bundles that describe themselves, pool of 2, no cache, " << rounds << " rounds" << std::endl
            << "| what                              |    time     |" << std::endl
            << "|-----------------------------------|-------------|" << std::endl
            << "| read from moduleinfo.json         | " << juce::String (median (read), 1).paddedLeft (' ', 8) << " ms |" << std::endl
            << "| every one loaded (--load-all)     | " << juce::String (median (loaded), 1).paddedLeft (' ', 8) << " ms |" << std::endl
            << "read / loaded: " << juce::String (median (ratios), 3) << " x (" << juce::String (*std::min_element (ratios.begin(), ratios.end()), 3)
            << " - " << juce::String (*std::max_element (ratios.begin(), ratios.end()), 3) << ")" << std::endl;
        return out.str();
       #else
        juce::ignoreUnused (work, logs, count, rounds);
        return "\n(no self-describing bundle to copy: build with the tests for that run)\n";
       #endif
    }

    struct Ratios
    {
        double median = 0, lowest = 0, highest = 0;
    };

    // The ratio of two sets of times taken in the same rounds, round by round.
    Ratios ratiosOf (const std::vector<double>& what, const std::vector<double>& reference)
    {
        std::vector<double> ratios;

        for (size_t i = 0; i < what.size(); ++i)
            ratios.push_back (what[i] / reference[i]);

        return { median (ratios), *std::min_element (ratios.begin(), ratios.end()), *std::max_element (ratios.begin(), ratios.end()) };
    }
    // The times of each kind of run, one per round; each round takes them in turn, so that a slow
    // spell of the machine weighs on all alike.
    struct Rounds
    {
        std::vector<double> inProcess1, inProcess2, oneScanner, pool, warm, clapInProcess, clapOneScanner, clapPool;
    };

    Rounds runRounds (const juce::StringArray& modules, const juce::StringArray& clapModules, int rounds,
                      const juce::File& work, const juce::File& logs)
    {
        Rounds r;

        for (int round = 0; round < rounds; ++round)
        {
            const auto cacheFile = work.getChildFile ("cache" + juce::String (round) + ".json");
            r.inProcess1.push_back (scanInProcess (1, modules));
            r.oneScanner.push_back (scanWithJob (modules, 1, logs, cacheFile, true));
            r.inProcess2.push_back (scanInProcess (2, modules));
            r.pool.push_back (scanWithJob (modules, 2, logs, {}, true));
            r.warm.push_back (scanWithJob (modules, 1, logs, cacheFile, false));

            if (! clapModules.isEmpty())
            {
                r.clapInProcess.push_back (scanInProcess (1, clapModules, ClapModule::formatName));
                r.clapOneScanner.push_back (scanWithJob (clapModules, 1, logs, {}, true));
                r.clapPool.push_back (scanWithJob (clapModules, 2, logs, {}, true));
            }
        }

        return r;
    }

    void printRow (const char* what, const std::vector<double>& times, const std::vector<double>& reference, const char* of, const char* target)
    {
        const auto r = ratiosOf (times, reference);
        std::cout << "| " << juce::String (what).paddedRight (' ', 30) << " | " << juce::String (median (times), 1).paddedLeft (' ', 8)
                  << " ms | " << juce::String (r.median, 3).paddedLeft (' ', 5) << " x " << juce::String (of).paddedRight (' ', 21)
                  << " | " << juce::String (r.lowest, 3) << " - " << juce::String (r.highest, 3)
                  << " | " << juce::String (target).paddedRight (' ', 7) << " |" << std::endl;
    }

    void printRounds (const Rounds& r, int numClapModules)
    {
        std::cout << "| what                           |    time     | relative                       | spread        | target  |" << std::endl;
        std::cout << "|--------------------------------|-------------|--------------------------------|---------------|---------|" << std::endl;
        printRow ("in process, 1 thread", r.inProcess1, r.inProcess1, "in process, 1 thread", "");
        printRow ("in process, 2 threads", r.inProcess2, r.inProcess1, "in process, 1 thread", "");
        printRow ("one scanner", r.oneScanner, r.inProcess1, "in process, 1 thread", "<= 1.10");
        printRow ("pool of 2 scanners", r.pool, r.inProcess2, "in process, 2 threads", "<= 1.10");
        printRow ("pool of 2 scanners", r.pool, r.inProcess1, "in process, 1 thread", "<= 0.60");
        printRow ("warm rescan (cache)", r.warm, r.oneScanner, "one scanner", "");

        if (numClapModules > 0)
        {
            std::cout << "CLAP: " << numClapModules << " modules, first scans" << std::endl;
            printRow ("CLAP in process, 1 thread", r.clapInProcess, r.clapInProcess, "CLAP in process", "");
            printRow ("CLAP one scanner", r.clapOneScanner, r.clapInProcess, "CLAP in process", "");
            printRow ("CLAP pool of 2 scanners", r.clapPool, r.clapInProcess, "CLAP in process", "");
        }
    }
}

int main (int argc, char* argv[])
{
    if (argc > 4 && juce::String (argv[1]) == "--in-process")
    {
        juce::ScopedJuceInitialiser_GUI framework;
        juce::StringArray modules;

        for (int i = 4; i < argc; ++i)
            modules.add (juce::String::fromUTF8 (argv[i]));

        return scanInThisProcess (juce::jmax (1, atoi (argv[2])), juce::String (argv[3]), modules);
    }

    juce::ScopedJuceInitialiser_GUI framework;
    const auto copies = argc > 1 ? juce::jmax (1, atoi (argv[1])) : 6;
    const auto rounds = argc > 2 ? juce::jmax (1, atoi (argv[2])) : 9;
    const auto scaleModules = argc > 3 ? juce::jmax (0, atoi (argv[3])) : 2000;
    const auto scaleRuns = argc > 4 ? juce::jmax (1, atoi (argv[4])) : 5;

    const auto work = juce::File::createTempFile ("telvor-bench");
    work.createDirectory();
    const auto logs = work.getChildFile ("logs");
    logs.createDirectory();
    const auto modules = BenchModules::copies (BenchModules::zam(), work.getChildFile ("plugins"), copies);
    const auto clapModules = BenchModules::copies (BenchModules::zamClap(), work.getChildFile ("clap"), copies);

    if (modules.isEmpty())
    {
        std::cerr << "no VST3 modules in /usr/lib/vst3 (install zam-plugins)" << std::endl;
        return 1;
    }

    const auto scaleTable = scaleModules > 0 ? scaleRun (work, scaleModules, scaleRuns) : std::string();

    std::cout << "modules: " << modules.size() << ", rounds: " << rounds
              << " (each run alternating within a round; times are medians, ratios the median of the rounds' ratios, with their lowest and highest)" << std::endl;

    printRounds (runRounds (modules, clapModules, rounds, work, logs), clapModules.size());

    std::cout << "in-process runs that crashed or hung and were made again: " << crashedInProcessRuns << std::endl;
    std::cout << describedRun (work, logs, 1000, 5);

    if (scaleModules > 0)
        std::cout << scaleTable;

    work.deleteRecursively();
    return 0;
}
