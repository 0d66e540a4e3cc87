#pragma once

#include "../types/ScannerOptions.h"
#include "../types/ScanResult.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace telvor
{

/** The scanner a JUCE host installs with KnownPluginList::setCustomScanner(): each VST3 file
    is examined in a TELVOR scanner process, so a plug-in that crashes or hangs takes only that
    process down, and the file goes on the list's blacklist as an in-process failure would.

    @code
    auto scanner = std::make_unique<telvor::OutOfProcessPluginScanner> (options);
    knownPluginList.setCustomScanner (std::move (scanner));
    @endcode

    Safe to call from several threads at once (PluginListComponent::setNumberOfThreadsForScanning):
    each call borrows a scanner process of its own, and scanners are kept and reused across
    files, replaced after a number of modules, a time-out or a crash, like the tool's. A file
    whose scanner died is tried once more in a fresh one. A bundle that describes itself in a
    moduleinfo.json is described from it, without a scanner. Other formats than VST3 are
    examined by the format itself, in this process.

    The end of a list's scan: PluginListComponent ends its scan as soon as one of its threads
    runs out of files, and asks the others to stop (the job's shouldExit()), while they still
    have a file in hand. Given the list (Options::knownPluginList), those files go on in their
    scanners, each within its own time-out, and their results reach the list when they come,
    on the message thread, listed or blacklisted, as the list tells its listeners of any
    change; the list's scan ends at once. Without the list, a file in hand is given a short
    grace (Options::abandonGraceMs) and then abandoned, neither listed nor blacklisted, for the
    next scan to take. A Cancel in PluginListComponent, which closes its progress window, ends
    the files in hand at once (Options::abandonWhenScanWindowCloses).

    Outcomes: for each file, the host learns why it failed, as it happens (Options::onOutcome),
    and can read it afterwards (getOutcomes()), save it beside its plug-in list and restore it
    (createOutcomesXml(), restoreOutcomesFromXml()). Their texts are safe to show as they are:
    what a plug-in wrote is escaped and bounded.

    The user decides: files on the skip list (ScannerOptions::rules) are never scanned; a file
    being scanned can be skipped (skip()); a file can be scanned again (scanAgain()), and leaves
    the blacklist if it now scans; a module can have a time-out of its own; and a plug-in that
    opens a window while it is scanned (a licence, an activation) is waited for while the window
    is open (ScannerOptions::waitForUserWindows).

    A failure of the host's own (no scanner executable where the options say, a scanner that
    cannot start, a log folder that cannot be made private) says nothing about the file: it is
    neither listed nor blacklisted, and the host is told once (Options::onHostFailure, and
    getHostFailure()) instead of the user's list being filled with false failures.

    Destroy the list that owns it on the message thread (or holding the MessageManagerLock), as
    the framework asks of a list that broadcasts its changes: results still to come are then
    dropped, and the scanners that work on them killed.
*/
class OutOfProcessPluginScanner  : public juce::KnownPluginList::CustomScanner
{
public:
    struct Options
    {
        /** How the scanners are run (the executable beside this program, the time-out after
            which a file is blacklisted, per-module rules, ...); their log folder, when empty,
            is ScannerOptions::defaultLogDirectory().
        */
        ScannerOptions scanners;

        /** The list this scanner is installed in. With it, files still in hand when the list's
            scan ends are finished and reach the list (see above), scanAgain() works, and a
            description from a scanner gets the deprecatedUid of an entry for the same file and
            uniqueId in the list (the link does not carry it, and the list takes two
            descriptions of one plug-in with different ones for two plug-ins).
        */
        juce::KnownPluginList* knownPluginList = nullptr;

        /** Without knownPluginList: how long a file already being scanned may go on once the
            scan is to be abandoned (the job's shouldExit()) before its scanner is killed. The
            list waits up to 60 s for its threads with its message thread blocked, so keep it
            short. A file abandoned is neither listed nor blacklisted, and the next scan takes
            it.
        */
        int abandonGraceMs = 3000;

        /** End a file's scan at once when the modal window that was in front as its scan began
            is closed: PluginListComponent's Cancel. From JUCE 8.0.9 that Cancel only stops
            handing out files, and a thread stuck in a module would hold the scan until the
            time-out. Only for scans run on a thread-pool job, as the list runs them, and not
            for files that go on after the list's scan ended.
        */
        bool abandonWhenScanWindowCloses = true;

        /** Called when a file could not be scanned for a reason of the host's own: once per
            scan (until scanFinished()). On the thread that found it.
        */
        std::function<void (const juce::Result&)> onHostFailure;

        /** Called with each file's outcome as soon as it is known, on the thread that scanned
            it (a thread of the list's, or one of this scanner's for a file that went on after
            the list's scan, or was scanned again); keep it short. Neither this nor
            onHostFailure is called once the scanner is being destroyed; one already running
            then is waited for a few seconds at most, so one that takes a MessageManagerLock
            while the list is destroyed on the message thread does not hold it for ever.
        */
        std::function<void (const ScanResult&)> onOutcome;

        /** The most files scanned at once, as scanAgain() starts them: a file asked for again
            waits while this many are being scanned (those of the list's threads included).
            <= 0: one per core.
        */
        int maxScansAtOnce = 0;
    };

    OutOfProcessPluginScanner();
    explicit OutOfProcessPluginScanner (const Options& options);

    /** The way in for a host: installs a scanner made with these options in the list
        (KnownPluginList::setCustomScanner()), told of the list (Options::knownPluginList), and
        returns it; the list owns it. On the thread that owns the list.

        @code
        auto& scanner = telvor::OutOfProcessPluginScanner::installIn (knownPluginList);
        @endcode
    */
    static OutOfProcessPluginScanner& installIn (juce::KnownPluginList& list, Options options);
    static OutOfProcessPluginScanner& installIn (juce::KnownPluginList& list);

    /** Kills the scanners that still work, drops what they would have delivered, and quits the
        others in order, in the background. Waits a few seconds at most for its threads;
        from here on nothing touches the list or calls the host. Any thread the framework
        allows a list to be destroyed on: the message thread, or one that holds the
        MessageManagerLock (results are put in the list by messages on the message thread).
    */
    ~OutOfProcessPluginScanner() override;

    /** Examines a file out of process and fills result with its descriptions; false when the
        file failed (crashed its scanner twice, hung past its time-out, threw, could not be
        loaded or holds no plug-in). Any thread; blocks the calling one until the file is
        done, skipped, or goes on after the list's scan ended.
    */
    bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    /** Quits the scanners that are not in use, in order, in the background. Any thread. */
    void scanFinished() override;

    /** Why files of the latest scan could not be scanned for a reason of the host's own (the
        first such reason); ok if there was none. Any thread.
    */
    juce::Result getHostFailure() const;

    /** The latest outcome of each file this scanner examined, skipped or had restored, sorted
        by file. Any thread.
    */
    std::vector<ScanResult> getOutcomes() const;

    /** The latest outcome for one file, if there is one. Any thread. */
    std::optional<ScanResult> getOutcome (const juce::String& file) const;

    /** The outcomes, to be kept beside the plug-in list (as KnownPluginList::createXml()). */
    std::unique_ptr<juce::XmlElement> createOutcomesXml() const;

    /** Takes back outcomes that createOutcomesXml() wrote, in place of those held; what is
        not such an outcome is passed over. Any thread.
    */
    void restoreOutcomesFromXml (const juce::XmlElement& xml);

    /** The files being scanned at this moment, the one that has taken longest first. Any
        thread.
    */
    juce::StringArray getFilesInHand() const;

    /** Skips a file while it is being scanned: its scanner is killed at once, and the file is
        neither listed nor blacklisted; its outcome is skipped, and the next scan takes it
        again unless it is put on the skip list. False when it was not being scanned. Any
        thread.
    */
    bool skip (const juce::String& file);

    /** Scans files again in the background, in scanners kept for them, no more at once than
        Options::maxScansAtOnce: as a user asks for a plug-in that failed. A file that now scans
        leaves the blacklist and its entries are replaced; one that fails again stays
        blacklisted. A file already being scanned is not scanned twice: that scan's result
        counts. The results reach the list on the message thread, a few descriptions per
        message, and an older result never replaces a newer one. Needs
        Options::knownPluginList. Any thread.
    */
    juce::Result scanAgain (const juce::StringArray& files);

    /** How many files are being scanned in the background: those that went on after the
        list's scan ended, and those scanned again or waiting to be. A file counts until its
        result is in the list (delivered on the message thread), so that a host that waits for
        none to be left finds the list complete. Any thread.
    */
    int getNumScansInBackground() const;

    /** How long the destructor waits for the threads of scans it ended. */
    static constexpr int closingWaitMs = 5000;

private:
    struct Shared;

    bool findTypes (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>&, const juce::String&);

    std::shared_ptr<Shared> shared;

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessPluginScanner)
};

} // namespace telvor
