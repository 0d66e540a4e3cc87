#pragma once

#include <telvor_scanner_wire/telvor_scanner_wire.h>

#include <deque>

namespace telvor::detail
{

/** One message from a scanner, checked against its request and decoded. A plain value. */
struct ScannerReply
{
    /** ScannerMessages::pluginType, errorType or doneType; empty for the link's ping. */
    juce::String type;

    /** The description, for a PLUG. */
    juce::PluginDescription plugin;

    /** What a PLUG for a CLAP request says besides the description; empty otherwise. */
    ScannerMessages::PluginExtras extras;

    /** The file and text, for an ERR. */
    ScannerMessages::Error error;

    bool isPing() const noexcept      { return type.isEmpty(); }
};

/** Every message that a scanner sends over the link enters the host here, and is checked
    against the requests that were sent before it is kept, and decoded once. A scanner runs plug-in code, which
    can write anything to the link, so nothing it says is taken on trust.

    The bounds, all of them:
    - A message is at most maximumMessageSize() bytes: 64 KiB, plus twice the largest request
      sent so far (an ERR repeats its request's path, and its text may name the path again).
      The link refuses a longer one from its header, before it sets aside any memory for it;
      a header with a wrong magic number is refused the same way.
    - The answer to one request holds at most 8,192 PLUG messages and 8 MiB of messages.
      (A PLUG is a few hundred bytes; shell modules hold hundreds of classes.)
    - A PLUG or ERR names the file of the oldest request not yet answered, and a PLUG names
      the format that request asked for. What a PLUG says besides its description is kept for
      a CLAP request only, with at most ClapModule::maxFeatures features.
    - A DONE ends that answer, and comes only after at least one PLUG or ERR.
    - The link's keep-alive ping, at any time.
    - Nothing else: no other type of message, and nothing while no request awaits its answer.

    The first message that breaks a rule is a violation: check() says which, in words, and
    refuses everything after it. The scanner is then killed by whoever holds it, and nothing
    it sent for that answer is used.

    Not thread-safe: its owner calls it under a lock of its own.
*/
class ScannerReplyChecker
{
public:
    static constexpr size_t baseMessageSize = 64 * 1024;
    static constexpr int maxPluginsPerAnswer = 8192;
    static constexpr size_t maxAnswerBytes = 8 * 1024 * 1024;

    /** Notes a message sent to the scanner: an SCNO request awaits its answer from now on. */
    void requestSent (const juce::MemoryBlock& message);

    /** Checks the next message from the scanner: empty when it may be kept, and then reply is
        what it says; otherwise the violation in words.
    */
    juce::String check (const juce::MemoryBlock& message, ScannerReply& reply);

    /** The longest message that may come now. */
    size_t maximumMessageSize() const noexcept;

    /** The first violation, or empty. */
    const juce::String& getViolation() const noexcept       { return violation; }

private:
    struct Request
    {
        juce::String formatName, file;
    };

    juce::String checkAnswer (juce::InputStream& fields, size_t size, ScannerReply& reply);
    static bool sameFile (const juce::String& asked, const juce::String& answered);

    std::deque<Request> unanswered;
    int pluginsInAnswer = 0, repliesInAnswer = 0;
    size_t bytesInAnswer = 0, largestRequest = 0;
    juce::String violation;
};

} // namespace telvor::detail
