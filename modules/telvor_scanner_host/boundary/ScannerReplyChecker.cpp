/*
 * Holds each message from the scanner against the request it should answer. requestSent() queues
 * the scan requests, so it has to run before their replies are checked. check() reads a reply's
 * type and passes it to checkAnswer(), which compares it with the oldest request in the queue. The
 * counters cover one answer and start again when a DONE message removes that request. The first
 * violation is kept and returned for every later message.
 */
#include "ScannerReplyChecker.h"

#include <telvor_scanner_wire/telvor_scanner_wire.h>

namespace telvor::detail
{

namespace
{
    // Text from the scanner goes into a reason that people read: short, and quoted.
    juce::String quoted (const juce::String& text)
    {
        constexpr int longest = 200;
        return "\"" + (text.length() > longest ? text.substring (0, longest) + "..." : text) + "\"";
    }
}

void ScannerReplyChecker::requestSent (const juce::MemoryBlock& message)
{
    // Done before the type is looked at, so requests other than scans raise the limit too.
    largestRequest = juce::jmax (largestRequest, message.getSize());

    juce::MemoryInputStream stream (message, false);

    if (ScannerMessages::readType (stream) != ScannerMessages::scanType)
        return;

    const auto request = ScannerMessages::readScanRequest (stream);
    unanswered.push_back ({ request.formatName, request.fileOrIdentifier });
}

size_t ScannerReplyChecker::maximumMessageSize() const noexcept
{
    // A reply repeats the file it is about, so a request with a long path must leave room for long
    // replies.
    return baseMessageSize + 2 * largestRequest;
}

// Identifiers that are not absolute paths must match exactly, as a juce::File can only be made
// from an absolute path.
bool ScannerReplyChecker::sameFile (const juce::String& asked, const juce::String& answered)
{
    if (asked == answered)
        return true;

    // The format may spell the path it was given in its own way (separators on Windows).
    return juce::File::isAbsolutePath (asked) && juce::File::isAbsolutePath (answered)
            && juce::File (asked) == juce::File (answered);
}

juce::String ScannerReplyChecker::check (const juce::MemoryBlock& message, ScannerReply& reply)
{
    reply = {};

    if (violation.isNotEmpty())
        return violation;

    // A ping is accepted even while no request is waiting, and it counts towards no answer.
    if (ScannerMessages::isLinkPing (message))
        return {};

    juce::MemoryInputStream stream (message, false);
    reply.type = ScannerMessages::readType (stream);

    if (unanswered.empty())
        violation = "it sent a message (" + quoted (reply.type) + ") while no request awaited an answer";
    else
        violation = checkAnswer (stream, message.getSize(), reply);

    return violation;
}

juce::String ScannerReplyChecker::checkAnswer (juce::InputStream& fields, size_t size, ScannerReply& reply)
{
    const auto& request = unanswered.front();
    bytesInAnswer += size;

    // The total includes the current message, whatever its type, so a DONE message can exceed it
    // too.
    if (bytesInAnswer > maxAnswerBytes)
        return "it sent more than " + juce::String ((juce::int64) maxAnswerBytes) + " bytes in answer to one request";

    if (reply.type == ScannerMessages::pluginType)
    {
        reply.plugin = ScannerMessages::readPlugin (fields, &reply.extras);

        // The request's format decides here, because the one the reply claims is not compared
        // until further down.
        if (request.formatName != ClapModule::formatName)
            reply.extras = {};

        // Surplus features are trimmed rather than refused; with fewer than the maximum nothing is
        // removed.
        reply.extras.features.removeRange (ClapModule::maxFeatures, reply.extras.features.size());

        // Counted before comparing, so exactly maxPluginsPerAnswer descriptions pass and the next
        // one is refused.
        if (++pluginsInAnswer > maxPluginsPerAnswer)
            return "it sent more than " + juce::String (maxPluginsPerAnswer) + " plug-in descriptions in answer to one request";

        if (! sameFile (request.file, reply.plugin.fileOrIdentifier))
            return "it described a plug-in in another file (" + quoted (reply.plugin.fileOrIdentifier) + ") than the one asked about";

        if (reply.plugin.pluginFormatName != request.formatName)
            return "it described a plug-in of another format (" + quoted (reply.plugin.pluginFormatName) + ") than the one asked for";
    }
    else if (reply.type == ScannerMessages::errorType)
    {
        reply.error = ScannerMessages::readError (fields);

        if (! sameFile (request.file, reply.error.fileOrIdentifier))
            return "it reported an error for another file (" + quoted (reply.error.fileOrIdentifier) + ") than the one asked about";
    }
    else if (reply.type == ScannerMessages::doneType)
    {
        if (repliesInAnswer == 0)
            return "it ended an answer (DONE) that held no description and no error";

        // This destroys what request refers to, so it must not be used from here on.
        unanswered.pop_front();
        pluginsInAnswer = repliesInAnswer = 0;
        bytesInAnswer = 0;
        return {};
    }
    else
    {
        return "it sent a message of a type that no scanner sends (" + quoted (reply.type) + ")";
    }

    // Only accepted descriptions and errors get here, which is what the DONE check relies on.
    ++repliesInAnswer;
    return {};
}

} // namespace telvor::detail
