#include "ScannerCoordinator.h"

#include "../boundary/SafeFiles.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <bcrypt.h>

 // The module declaration names bcrypt for JUCE's own build tools; a Visual Studio project
 // made some other way gets it from here.
 #if JUCE_MSVC
  #pragma comment (lib, "bcrypt.lib")
 #endif
#endif

namespace telvor::detail
{

namespace
{
    constexpr int linkEndWaitMs = 2000;

   #if JUCE_LINUX
    // A scan is mostly loading: each module maps its code and fills buffers that it has just
    // allocated, and every page touched for the first time costs a fault. Asking glibc's
    // malloc to back the heap with transparent huge pages takes about three in four of those
    // faults away over the zam modules. A choice of the user's own for the same tunable wins.
    juce::String tunablesWithHugePageHeap (const juce::String& inherited)
    {
        constexpr auto hugePageHeap = "glibc.malloc.hugetlb";

        for (const auto& tunable : juce::StringArray::fromTokens (inherited, ":", {}))
            if (tunable.upToFirstOccurrenceOf ("=", false, false) == hugePageHeap)
                return inherited;

        return inherited + (inherited.isEmpty() ? "" : ":") + hugePageHeap + "=1";
    }
   #endif
}

ScannerCoordinator::ScannerCoordinator() = default;

ScannerCoordinator::~ScannerCoordinator()
{
    // The process goes first: its end is reported to the link, which must still be there.
    process.kill();
    process.waitForExit (-1);
    link.reset();
    removePipeDirectory();
}

void ScannerCoordinator::pipeEndOpened (int end)
{
    // Once the scanner has written and this side's writing end is open, both processes hold
    // both pipes open for as long as the link lasts, and nobody needs their names: the folder
    // goes then, so that a host that is killed leaves none behind. Not before: whichever end
    // opens last opens by name.
    if ((pipeEndsOpen.fetch_or (end) | end) == (ownWritingEnd | scannersWritingEnd))
        removePipeDirectory();
}

void ScannerCoordinator::removePipeDirectory()
{
    // The scanner knows the folder and may have put anything in it: it is removed without
    // following a link and without reading a name as text.
    if (pipeDirectory != juce::File() && ! pipeDirectoryRemoved.exchange (true))
        SafeFiles::removeTree (pipeDirectory);
}

juce::String ScannerCoordinator::linkArgument (const juce::String& pipeName)
{
    return "--" + juce::String (ScannerMessages::linkIdentifier) + ":" + pipeName;
}

juce::Result ScannerCoordinator::createPipeName()
{
   #if JUCE_WINDOWS
    // Windows keeps named pipes in one flat namespace that anyone can list, so the name does
    // not protect the pipe; a name that nobody can predict means nobody can create it first.
    unsigned char bytes[16];

    if (! BCRYPT_SUCCESS (BCryptGenRandom (nullptr, bytes, sizeof (bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return juce::Result::fail ("could not draw a random name for the scanner's pipe");

    pipeName = "telvor-link-" + juce::String::toHexString (bytes, (int) sizeof (bytes), 0);
    return juce::Result::ok();
   #else
    // Whoever can write to a scanner's pipe can make it load code, so the pipe lives in a
    // directory of mode 0700 (mkdtemp) and not in world-writable /tmp. The pipe name travels
    // on the command line, where a blank would end it, so a blank-free parent is chosen.
    auto parent = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();

    if (parent.containsChar (' ') || ! juce::File::isAbsolutePath (parent))
        parent = "/tmp";

    auto pattern = (parent + "/telvor-link-XXXXXX").toStdString();

    if (mkdtemp (pattern.data()) == nullptr)
        return juce::Result::fail ("could not create the pipe folder in " + parent + ": " + juce::String (strerror (errno)));

    pipeDirectory = juce::File (pattern);
    pipeName = pipeDirectory.getChildFile ("link").getFullPathName();
    return juce::Result::ok();
   #endif
}

ScannerProcess::Options ScannerCoordinator::processOptions (const Options& options, const juce::StringArray& arguments) const
{
    ScannerProcess::Options result;
    result.arguments = arguments;
    result.closeStandardStreams = faults.closeStandardStreams;
    result.reaper = options.reaper != juce::File() ? options.reaper : options.executable;
    result.limits = options.limits;

    // The scanner logs to the system's temporary folder: $TMPDIR on Linux, and on Windows the
    // folder that GetTempPathW reports, which is TMP or else TEMP.
    if (options.logDirectory != juce::File())
    {
       #if JUCE_WINDOWS
        result.environment["TMP"] = result.environment["TEMP"] = options.logDirectory.getFullPathName();
       #else
        result.environment["TMPDIR"] = options.logDirectory.getFullPathName();
       #endif
    }

   #if JUCE_LINUX
    result.environment["GLIBC_TUNABLES"] = tunablesWithHugePageHeap (juce::SystemStats::getEnvironmentVariable ("GLIBC_TUNABLES", {}));
   #endif

    for (const auto& [name, value] : options.environment)
        result.environment[name] = value;

    return result;
}

juce::Result ScannerCoordinator::launchUnlinked (const Options& options, const juce::StringArray& arguments)
{
    return process.start (options.executable, processOptions (options, arguments), [this] { processEnded(); });
}

juce::Result ScannerCoordinator::launchLibraryProbe (const Options& options, const juce::String& module)
{
    return launchUnlinked (options, { LibraryProbe::argument, module });
}

juce::Result ScannerCoordinator::launch (const Options& options)
{
    if (const auto named = createPipeName(); named.failed())
        return named;

    link = std::make_unique<ChildProcessLink> (static_cast<ChildProcessLink::Listener&> (*this), options.linkTimeoutMs);
    link->setMaximumMessageSize (checker.maximumMessageSize());

    if (const auto created = link->createPipe (pipeName); created.failed())
        return created;

    auto arguments = faults.argumentsBefore;
    arguments.add (linkArgument (pipeName));
    arguments.addArray (faults.argumentsAfter);

    if (const auto started = launchUnlinked (options, arguments); started.failed())
        return started;

    if (const auto linked = link->start(); linked.failed())
    {
        const auto ended = process.waitForExit (100);
        return juce::Result::fail ("the scanner " + options.executable.getFullPathName() + " " + linked.getErrorMessage()
                                    + (ended ? " (it ended: " + process.describeEnd() + ")" : juce::String()));
    }

    pipeEndOpened (ownWritingEnd);
    return juce::Result::ok();
}

bool ScannerCoordinator::send (const juce::MemoryBlock& message, int timeoutMs)
{
    if (link == nullptr)
        return false;

    {
        // Noted before it goes, so that no answer can come before its request is known.
        const std::lock_guard<std::mutex> l (lock);
        checker.requestSent (message);
        link->setMaximumMessageSize (checker.maximumMessageSize());
    }

    return link->send (message, timeoutMs);
}

bool ScannerCoordinator::sendQuit()
{
    return send (ScannerMessages::createQuit());
}

bool ScannerCoordinator::sendScanRequest (const juce::String& formatName, const juce::String& fileOrIdentifier, int timeoutMs)
{
    return send (ScannerMessages::createScanRequest (formatName, fileOrIdentifier), timeoutMs);
}

void ScannerCoordinator::stopLink()
{
    if (link != nullptr)
        link->stop();
}

void ScannerCoordinator::closeLink()
{
    if (link != nullptr)
        link->close();
}

void ScannerCoordinator::stopPinging()
{
    if (link != nullptr)
        link->setPinging (false);
}

std::optional<ScannerReply> ScannerCoordinator::waitForReply (int timeoutMs)
{
    std::unique_lock<std::mutex> l (lock);

    changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [this]
    {
        return ! replies.empty() || violation.isNotEmpty() || linkWasLost || (processHasEnded && (linkHasEnded || ! endExpected));
    });

    // A scanner that ended may have written its last messages just before, and the link's
    // thread may still be reading them. The link says when it has passed on the last one;
    // that it does is bounded all the same.
    if (replies.empty() && processHasEnded && endExpected && ! linkHasEnded && violation.isEmpty())
    {
        changed.wait_for (l, std::chrono::milliseconds (linkEndWaitMs), [this]
        {
            return ! replies.empty() || linkHasEnded || violation.isNotEmpty();
        });
    }

    if (replies.empty() || violation.isNotEmpty())
        return std::nullopt;

    auto reply = std::move (replies.front());
    replies.pop_front();
    return reply;
}

bool ScannerCoordinator::isLinkLost() const
{
    const std::lock_guard<std::mutex> l (lock);
    return linkWasLost;
}

juce::String ScannerCoordinator::getViolation() const
{
    const std::lock_guard<std::mutex> l (lock);
    return violation;
}

void ScannerCoordinator::linkMessageReceived (const juce::MemoryBlock& message)
{
    if (faults.messageDelayMs > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (faults.messageDelayMs));

    if (! heardFromScanner.exchange (true))
        pipeEndOpened (scannersWritingEnd);

    juce::String broken;

    {
        const std::lock_guard<std::mutex> l (lock);

        if (violation.isNotEmpty())
            return;

        ScannerReply reply;
        broken = checker.check (message, reply);

        if (broken.isEmpty())
        {
            if (! reply.isPing())
            {
                replies.push_back (std::move (reply));
                changed.notify_all();
            }

            return;
        }
    }

    violated (broken);
}

void ScannerCoordinator::linkRefused (const juce::String& reason)
{
    violated ("it sent " + reason);
}

void ScannerCoordinator::violated (const juce::String& reason)
{
    {
        const std::lock_guard<std::mutex> l (lock);

        if (violation.isNotEmpty())
            return;

        violation = reason;
        replies.clear();
        changed.notify_all();
    }

    // Nothing it says can be trusted any more, and it may go on without end.
    process.kill();
}

void ScannerCoordinator::linkLost()
{
    const std::lock_guard<std::mutex> l (lock);
    linkWasLost = true;
    changed.notify_all();
}

void ScannerCoordinator::linkEnded()
{
    const std::lock_guard<std::mutex> l (lock);
    linkHasEnded = true;
    changed.notify_all();
}

void ScannerCoordinator::processEnded()
{
    // Everything the scanner wrote is in the pipe now: the link passes it on, then says so.
    // A link that is waiting for the scanner to join gives up.
    const auto expected = link != nullptr && link->markWorkerEnded();

    const std::lock_guard<std::mutex> l (lock);
    processHasEnded = true;
    endExpected = expected;
    changed.notify_all();
}

} // namespace telvor::detail
