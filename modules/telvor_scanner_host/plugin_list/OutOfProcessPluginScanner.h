#pragma once

#include "../scanning/ScannerOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <mutex>
#include <vector>

namespace telvor
{

namespace detail { class ScannerSession; }

/** The scanner a JUCE host installs with KnownPluginList::setCustomScanner(): each VST3 file
    is examined in a TELVOR scanner process, so a plug-in that crashes or hangs takes only that
    process down, and the file goes on the list's blacklist as an in-process failure would.

    @code
    knownPluginList.setCustomScanner (std::make_unique<OutOfProcessPluginScanner>());
    @endcode

    Safe to call from several threads at once (PluginListComponent::setNumberOfThreadsForScanning):
    each call borrows a scanner process of its own, and scanners are kept and reused across
    files, replaced after a number of modules, a time-out or a crash, like the tool's. A file
    whose scanner died is tried once more in a fresh one. A bundle that describes itself in a
    moduleinfo.json is described from it, without a scanner. Other formats than
    VST3 are examined by the format itself, in this process. The scan that calls it may be
    abandoned (the thread-pool job's shouldExit()): the running scanner is then killed after a
    short grace, and the file is neither listed nor blacklisted. A Cancel in PluginListComponent, which
    closes its progress window, kills it at once (Options::abandonWhenScanWindowCloses).

    A failure of the host's own (no scanner executable where the options say, a scanner that
    cannot start, a log folder that cannot be made private) says nothing about the file: it is
    neither listed nor blacklisted, and the host is told once (Options::onHostFailure, and
    getHostFailure()) instead of the user's list being filled with false failures.
*/
class OutOfProcessPluginScanner  : public juce::KnownPluginList::CustomScanner
{
public:
    struct Options
    {
        /** How the scanners are run (the executable beside this program, the time-out after
            which a file is blacklisted, ...); their log folder, when empty, is
            ScannerOptions::defaultLogDirectory().
        */
        ScannerOptions scanners;

        /** The list this scanner is installed in, if the host says which. A description that
            comes from a scanner lacks the deprecatedUid (the link does not carry it), and the
            list takes two descriptions of one plug-in with different ones for two plug-ins: the
            deprecatedUid of an entry for the same file and uniqueId is carried over from here.
        */
        juce::KnownPluginList* knownPluginList = nullptr;

        /** How long a file already being scanned may go on once the scan is to be abandoned
            (the job's shouldExit()) before its scanner is killed. PluginListComponent asks its
            threads to stop as soon as one of them runs out of files, so without this the
            files the others have in hand would be lost at the end of every scan. It waits up
            to 60 s for them (removeAllJobs (true, 60000), in JUCE 7 and 8) with its message
            thread blocked, so keep this short. A file abandoned is neither listed nor
            blacklisted, and the next scan takes it.
        */
        int abandonGraceMs = 3000;

        /** Abandon a file at once, without the grace, when the modal window that was in front
            as its scan began is closed: PluginListComponent's Cancel. From JUCE 8.0.9 that
            Cancel only stops handing out files, and a thread stuck in a module would hold the
            scan until the time-out; up to 8.0.8 it also tears the list's threads down, which
            the grace above answers. Only for scans run on a thread-pool job, as the list runs
            them (ScanWindowWatch).
        */
        bool abandonWhenScanWindowCloses = true;

        /** Called on the scanning thread when a file could not be scanned for a reason of
            the host's own: once per scan (until scanFinished()).
        */
        std::function<void (const juce::Result&)> onHostFailure;
    };

    OutOfProcessPluginScanner();
    explicit OutOfProcessPluginScanner (const Options& options);

    /** Quits the scanners in order. */
    ~OutOfProcessPluginScanner() override;

    /** Examines a file out of process and fills result with its descriptions; false when the
        file crashed its scanner twice, hung past the time-out, threw or holds no plug-in.
        Any thread; blocks the calling one.
    */
    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Quits the scanners that are not in use, in order. Any thread. */
    void scanFinished() override;

    /** Why files of the latest scan could not be scanned for a reason of the host's own (the
        first such reason); ok if there was none. Any thread.
    */
    juce::Result getHostFailure() const;

private:
    std::unique_ptr<detail::ScannerSession> borrowSession();
    void giveBack (std::unique_ptr<detail::ScannerSession> session);
    void hostFailed (const juce::String& reason);

    const Options options;
    mutable std::mutex idleLock;
    std::vector<std::unique_ptr<detail::ScannerSession>> idle;
    juce::Result hostFailure = juce::Result::ok();
    bool scanEnded = false;

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessPluginScanner)
};

} // namespace telvor
