#pragma once

#include "../types/ScanCancellation.h"
#include "../types/ScannerOptions.h"
#include "../types/ScanResult.h"
#include "../session/ModulesInHand.h"
#include "../session/ScannerSession.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace telvor::detail
{

/** The threads that scan files for the KnownPluginList scanner, and the scanners they use.

    Each file is scanned on a thread of its own, so that the list's thread that asked for it
    can wait for it, or let it go on without it (detached) when the list's scan ends; a
    detached scan hands its result on itself (onDetachedScanEnded). Files asked to be scanned
    again are queued, and scanned detached.

    Bounds: a file is scanned by one scan at a time, whoever asks for it again (the scan under
    way is taken back or marked, never doubled); queued files start only while fewer than
    maxScans files are being scanned, and a thread goes on with the queue in the scanner it
    has; scanners are kept and reused across files, and quit in the background, never on the
    thread that asks; closing waits a bounded time for the threads.

    Any method, any thread.
*/
class ScanThreads  : public std::enable_shared_from_this<ScanThreads>
{
public:
    /** One file's scan. */
    struct Scan
    {
        juce::String file;
        juce::Time modified;          ///< the file's time when the scan began
        juce::uint64 sequence = 0;    ///< the order the file's scans began in

        // Under the scan's lock.
        std::mutex lock;
        std::condition_variable changed;
        ScanResult result;
        bool finished = false;
        bool detached = false;        ///< nobody waits for it: its result is handed on
        bool replacesEntries = false; ///< asked to be scanned again: its result replaces the list's entries
        bool deliverToo = false;      ///< asked again while a caller waited: handed on as well

        // The thread's that runs it, then the caller's that takes it.
        std::unique_ptr<ScannerSession> session;
        std::unique_ptr<ModulesInHand::Held> held;
    };

    using ScanEnded = std::function<void (const std::shared_ptr<Scan>&)>;

    /** Scans as the options say, at most maxScans at once for what is queued; a detached scan's
        result goes to onDetachedScanEnded, on the scan's thread.
    */
    ScanThreads (const ScannerOptions& options, int maxScans, ScanEnded onDetachedScanEnded);

    /** Only once close() has returned. */
    ~ScanThreads();

    /** The scan of a file for a caller that waits for it: a scan of it already under way and
        detached is taken back; one queued is started now. Null when the caller gets nothing
        (another caller waits for it, or it has ended and hands its result on itself), or
        when no thread could be started: failure says why.
    */
    std::shared_ptr<Scan> scanForCaller (const juce::String& file, juce::Result& failure);

    /** The caller stops waiting: the scan goes on, detached. False when it has finished
        already, and the caller takes its result.
    */
    bool letGo (const std::shared_ptr<Scan>& scan);

    /** The caller has taken the result of its finished scan. */
    void taken (const std::shared_ptr<Scan>& scan);

    /** Queues files to be scanned again, detached. */
    void scanAgain (const juce::StringArray& files);

    /** Files detached or queued, until their results are handed on and backgroundEnded() says
        they are where they go.
    */
    int getNumInBackground() const;

    /** A detached scan's result is where it goes. */
    void backgroundEnded();

    /** The list's scan ends: the scanners nobody uses quit, in the background, and scans that
        end from now on quit theirs. The next scanForCaller() keeps them again.
    */
    void listScanEnded();

    /** The files being scanned, the one held longest first. */
    juce::StringArray getFilesInHand() const    { return inHand.list(); }

    /** Ends a file's scan at once, as skipped. */
    bool skip (const juce::String& file)        { return inHand.skip (file); }

    /** Ends every scan at once, drops the queue and what detached scans would hand on, and
        waits at most boundMs for the threads (scanners quit in order meanwhile, and are
        killed after their own grace).
    */
    void close (int boundMs);

private:
    std::shared_ptr<Scan> newScan (const juce::String& file);
    juce::Result start (std::shared_ptr<Scan> scan, std::unique_ptr<ScannerSession> session);
    void startQueued();
    void run (std::shared_ptr<Scan> scan);
    std::shared_ptr<Scan> nextQueued (std::unique_ptr<ScannerSession>& session);
    std::unique_ptr<ScannerSession> borrowSession();
    void giveBack (std::unique_ptr<ScannerSession> session);
    void retire (std::vector<std::unique_ptr<ScannerSession>> sessions);
    void threadEnded();

    const ScannerOptions options;
    const int maxScans;
    ModulesInHand inHand;
    ScanCancellation closingDown;

    mutable std::mutex lock;
    std::condition_variable threadsChanged;
    ScanEnded onDetachedScanEnded;
    std::vector<std::unique_ptr<ScannerSession>> idle;
    std::map<juce::String, std::shared_ptr<Scan>> inFlight;
    std::deque<juce::String> queued;
    juce::uint64 scansBegun = 0;
    int threads = 0, inBackground = 0;
    bool listScanning = false, closing = false;

    JUCE_DECLARE_NON_COPYABLE (ScanThreads)
};

} // namespace telvor::detail
