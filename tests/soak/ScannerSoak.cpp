// Fault-injection soak: starts scanners through the coordinator, sends a random mix of scan
// requests, unknown and malformed messages, then ends each round in one of four ways (QUIT,
// the coordinator vanishing, the scanner being killed, a crashing module) and checks what
// must hold afterwards. Prints the count of each kind of round and of each failed check.
//
// Usage: telvor-soak [rounds] [seed] [ending: quit, vanish, kill or crash; default all]

#include "../support/LogLines.h"
#include "../support/ScannerCoordinatorTestSeam.h"

#include <telvor_scanner_host/telvor_scanner_host.h>
#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <csignal>
#include <iostream>
#include <map>

using namespace telvor;
using namespace telvor::detail;

namespace
{
    // The order matters: an Ending's number is also its index into endingNames and roundsOf and
    // its place in main's list of words, and runRound casts a random 0 to 3 to it.
    enum class Ending { quit, vanish, kill, crash };
    const char* endingNames[] = { "QUIT", "coordinator vanished", "scanner killed", "crashing module" };

    juce::File fixture (const juce::String& name)
    {
        return juce::File (TELVOR_FIXTURE_DIR).getChildFile (name + ".vst3");
    }

    // The state of a whole run. main fills in the scanner, the work folder and the targets before
    // the first runRound, and reads roundsOf and failures after the last.
    struct Soak
    {
        juce::Random random;
        juce::File scanner, work;
        juce::StringArray scanTargets;
        // Keyed by the text of the check, so a text must not vary from round to round or its
        // failures would no longer add up under one entry.
        std::map<juce::String, int> failures;
        int roundsOf[4] {};
        // -1 lets each round draw its ending. A fixed ending skips that draw, so the same seed
        // then gives different messages and pauses.
        int onlyEnding = -1;

        void check (bool ok, const juce::String& what, int round)
        {
            if (! ok)
            {
                ++failures[what];
                std::cerr << "round " << round << ": " << what << std::endl;
            }
        }

        // The upper limit of the range is excluded, so a block has 1 to 63 bytes and block[0]
        // exists.
        juce::MemoryBlock randomNoise()
        {
            // Never a valid QUIT or SCNO: the first byte is not 'Q' or 'S'.
            juce::MemoryBlock block ((size_t) random.nextInt ({ 1, 64 }));

            for (size_t i = 0; i < block.getSize(); ++i)
                block[i] = (char) random.nextInt (256);

            if (block[0] == 'Q' || block[0] == 'S')
                block[0] = 'x';

            return block;
        }

        // Reads replies until the scanner has ended (or the time-out); counts the DONEs.
        int collectDones (ScannerCoordinator& coordinator, int timeoutMs)
        {
            int dones = 0;
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

            while (juce::Time::getMillisecondCounter() < end)
            {
                // The wait is short so that the end of the process is noticed soon after the last
                // reply, not only at the time-out.
                const auto reply = coordinator.waitForReply (200);

                if (! reply.has_value())
                {
                    // Asked only after a wait that brought nothing, so replies that still come in
                    // after the process has ended are counted first.
                    if (! coordinator.getProcess().isRunning())
                        break;

                    continue;
                }

                dones += reply->type == ScannerMessages::doneType ? 1 : 0;
            }

            return dones;
        }

        void runRound (int round)
        {
            const auto ending = (Ending) (onlyEnding >= 0 ? onlyEnding : random.nextInt (4));
            ++roundsOf[(int) ending];

            // A folder for each round, as the checks count the files in it and must see this
            // scanner's log alone.
            const auto logs = work.getChildFile ("round" + juce::String (round));
            logs.createDirectory();

            ScannerCoordinator::Options options;
            options.executable = scanner;
            options.logDirectory = logs;

            ScannerCoordinator coordinator;

            // A round that never linked still counts in roundsOf. Its folder stays until main
            // deletes the work folder.
            if (! coordinator.launch (options))
            {
                check (false, "scanner did not link", round);
                return;
            }

            const auto pid = coordinator.getProcess().getPid();
            const auto scansBeforeEnd = sendSome (coordinator);

            // End at a random moment: at once, or after some of the replies have come back.
            if (random.nextBool())
                juce::Thread::sleep (random.nextInt (300));

            const Round r { coordinator, logs, round, scansBeforeEnd };

            switch (ending)
            {
                case Ending::quit:      endByQuit (r); break;
                case Ending::vanish:    endByVanishing (r); break;
                case Ending::kill:
                case Ending::crash:     endByDeath (r, ending == Ending::crash); break;
            }

            // Signal 0 delivers nothing and only asks whether the process exists. One that has
            // ended but has not been waited for still exists to kill(), so this also checks that
            // it was reaped, while the coordinator is still alive.
            check (::kill (pid, 0) != 0 && errno == ESRCH, "no process left behind", round);
            logs.deleteRecursively();
        }

        // What an ending needs to know of its round. It refers to runRound's own coordinator, so
        // it must not outlive that call.
        struct Round
        {
            ScannerCoordinator& coordinator;
            juce::File logs;
            int number, scansBeforeEnd;
        };

        // Up to seven messages, each a scan request or noise; how many were scan requests.
        int sendSome (ScannerCoordinator& coordinator)
        {
            int scans = 0;

            // Drawing 3 runs the body with i at 2, 1 and 0, so three messages; drawing 0 sends
            // none.
            for (int i = random.nextInt (8); --i >= 0;)
            {
                if (random.nextBool())
                {
                    coordinator.sendScanRequest ("VST3", scanTargets[random.nextInt (scanTargets.size())]);
                    ++scans;
                }
                else
                {
                    // Noise is not counted, so a DONE sent in answer to it would make the totals
                    // in endByQuit and endByDeath wrong.
                    coordinator.send (randomNoise());
                }
            }

            return scans;
        }

        // Requests sent after QUIT must go unanswered: with 3 scans before it and 2 late ones,
        // exactly 3 DONEs are expected, not 5.
        void endByQuit (const Round& r)
        {
            auto& process = r.coordinator.getProcess();
            r.coordinator.sendQuit();
            const auto lateScans = random.nextInt (3);

            for (int i = 0; i < lateScans; ++i)
                r.coordinator.sendScanRequest ("VST3", fixture ("FixtureThree").getFullPathName());

            const auto dones = collectDones (r.coordinator, 15000);
            // The exit code is looked at only if the process has ended in time.
            check (process.waitForExit (10000) && process.getExitCode() == 0, "QUIT: exit status 0", r.number);
            check (dones == r.scansBeforeEnd, "QUIT: one DONE per request before QUIT, none after", r.number);
            check (r.logs.getNumberOfChildFiles (juce::File::findFiles) == 0, "QUIT: log file removed", r.number);
        }

        // The scanner learns of it within the link's time-out, and then ends once the scans it
        // has queued have run: each may load a big module, slowly on a busy machine.
        void endByVanishing (const Round& r)
        {
            auto& process = r.coordinator.getProcess();
            // With the link closed there are no DONEs to count, so this ending is judged by the
            // exit code, the output and the log folder.
            ScannerCoordinatorTestSeam::closeLink (r.coordinator);
            // From 12 seconds with no scan requested up to 40 seconds with seven.
            const auto exited = process.waitForExit (12000 + 4000 * r.scansBeforeEnd);
            check (exited && process.getExitCode() == 0, "vanished: exit 0 once the link is lost and the queued scans have run", r.number);

            if (! exited)
                std::cerr << process.getOutputLines().joinIntoString ("\n") << std::endl;

            check (process.getOutputLines().contains ("[Scanner] Connection lost, exiting"), "vanished: lost link logged", r.number);
            check (r.logs.getNumberOfChildFiles (juce::File::findFiles) == 0, "vanished: log file removed", r.number);
        }

        // The crashing request goes out behind the others, so those must all have their DONE by
        // then. A kill can strike while requests are still waiting, so its count of DONEs is not
        // checked.
        void endByDeath (const Round& r, bool crash)
        {
            auto& process = r.coordinator.getProcess();
            const auto crashPath = fixture ("FixtureCrash").getFullPathName();

            if (crash)
                r.coordinator.sendScanRequest ("VST3", crashPath);
            else
                process.kill();

            const auto dones = collectDones (r.coordinator, 15000);
            check (process.waitForExit (10000), "killed: process ended", r.number);
            check (process.getTerminationSignal() == (crash ? SIGSEGV : SIGKILL), "killed: by the expected signal", r.number);

            if (crash)
                check (dones == r.scansBeforeEnd, "crash: every request before the crash got its DONE", r.number);

            // A process ended by a signal gets no chance to remove its log, so here, unlike after
            // QUIT or a lost link, exactly one must remain.
            const auto files = r.logs.findChildFiles (juce::File::findFiles, false, "telvor_scanner_*.log");
            check (files.size() == 1, "killed: log file left behind", r.number);

            if (files.size() == 1)
                checkLogLeftBehind (r, files[0], crash ? crashPath : juce::String());
        }

        // The file holds every line that reached standard output, and at most the one entry
        // that was being written when the process died. An entry may span lines: a message
        // logged as it came can hold line breaks.
        void checkLogLeftBehind (const Round& r, const juce::File& log, const juce::String& crashPath)
        {
            // The file's first lines, as many as were output, must equal the output; a shorter
            // file gives a shorter prefix and fails. Of the lines beyond, only those with the tag
            // begin an entry. With 10 lines output and 12 in the file, one tagged line and its
            // continuation pass, but two tagged lines fail.
            const auto fileLines = readLogLines (log);
            const auto outLines = r.coordinator.getProcess().getOutputLines();
            juce::StringArray prefix;
            prefix.addArray (fileLines, 0, outLines.size());
            int entriesAhead = 0;

            for (int i = outLines.size(); i < fileLines.size(); ++i)
                entriesAhead += fileLines[i].startsWith ("[Scanner] ") ? 1 : 0;

            const auto logEndsRight = prefix == outLines && entriesAhead <= 1;
            check (logEndsRight, "killed: log ends with the last line logged", r.number);

            // Shows at most the last three lines of each; jmin keeps the start pointer inside an
            // array that has fewer.
            if (! logEndsRight)
                std::cerr << "log file, " << fileLines.size() << " lines, ends:\n  "
                          << juce::StringArray (fileLines.strings.end() - juce::jmin (3, fileLines.size()), juce::jmin (3, fileLines.size())).joinIntoString ("\n  ")
                          << "\nstandard output, " << outLines.size() << " lines, ends:\n  "
                          << juce::StringArray (outLines.strings.end() - juce::jmin (3, outLines.size()), juce::jmin (3, outLines.size())).joinIntoString ("\n  ")
                          << std::endl;

            // The path is empty when the scanner was killed, as no particular request has to be in
            // the log then.
            if (crashPath.isNotEmpty())
                check (fileLines.contains ("[Scanner] Scanning single plugin: " + crashPath + " (format: VST3)"),
                       "crash: the crashing request is in the log", r.number);
        }
    };
}

int main (int argc, char* argv[])
{
    // Text that is no number becomes 0 in atoi and then 1 round.
    const auto rounds = argc > 1 ? juce::jmax (1, atoi (argv[1])) : 200;
    // The seed is printed at the start, so a run's random choices can be drawn again by passing
    // it, though the timing will differ.
    const auto seed = argc > 2 ? (juce::int64) atoll (argv[2]) : juce::Time::currentTimeMillis();

    Soak soak;
    soak.random.setSeed (seed);

    // The word's place in the list becomes the Ending's number: "kill" gives 2.
    if (argc > 3)
        for (int i = 0; i < 4; ++i)
            if (juce::String (argv[3]) == juce::StringArray { "quit", "vanish", "kill", "crash" }[i])
                soak.onlyEnding = i;
    soak.scanner = juce::File (TELVOR_SCANNER_PATH);
    // This only picks an unused name; the folder itself is made by the next line.
    soak.work = juce::File::createTempFile ("telvor-soak");
    soak.work.createDirectory();

    // FixtureCrash is left out, since a scanner that met it before the chosen ending would fail
    // that ending's checks.
    for (const auto* name : { "FixtureThree", "FixtureEmpty", "FixtureThrowsStd", "FixtureThrowsOther" })
        soak.scanTargets.add (fixture (name).getFullPathName());

    juce::VST3PluginFormat format;
    // Modules installed on the machine join the targets. The length of the list feeds the random
    // choice, so a seed repeats its targets only where the same modules are found.
    soak.scanTargets.addArray (format.searchPathsForPlugins (juce::FileSearchPath ("/usr/lib/vst3"), true, false));
    // A path that does not exist counts as a scan request like the others, so it too must be
    // answered with a DONE.
    soak.scanTargets.add ("/nowhere/missing.vst3");

    std::cout << "soak: " << rounds << " rounds, seed " << seed << std::endl;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    for (int round = 0; round < rounds; ++round)
        soak.runRound (round);

    soak.work.deleteRecursively();

    std::cout << "rounds by ending:" << std::endl;

    for (int i = 0; i < 4; ++i)
        std::cout << "  " << endingNames[i] << ": " << soak.roundsOf[i] << std::endl;

    // Adds up every failed check, not rounds: one round can add several. The exit status is 0 only
    // if there were none.
    int failed = 0;
    std::cout << "failed checks:" << (soak.failures.empty() ? " none" : "") << std::endl;

    for (const auto& [what, count] : soak.failures)
    {
        std::cout << "  " << what << ": " << count << std::endl;
        failed += count;
    }

    std::cout << "time: " << juce::String ((juce::Time::getMillisecondCounterHiRes() - start) / 1000.0, 1) << " s" << std::endl;
    return failed == 0 ? 0 : 1;
}
