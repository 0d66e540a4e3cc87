/*
 * Speaks the X11 wire protocol over the socket that X11Display hands over, with each request built
 * as bytes and each reply picked apart by offset. open() sends the setup message and takes the
 * root windows from the answer. After that each query builds its requests, passes them to
 * roundTrip() and decodes the replies that come back in the same order. The replies are matched by
 * a running sequence number, and bytes received early wait in a buffer shared by all reads. A
 * failed exchange closes the connection, so open() must succeed again before the next query.
 */
#include "X11Connection.h"
#include "X11Display.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvor::detail
{

namespace
{
    // The X11 protocol's request codes and constants, the same in every X server.
    constexpr std::uint8_t queryTreeOpcode = 15, getWindowAttributesOpcode = 3, queryExtensionOpcode = 98;
    constexpr std::uint8_t queryClientIdsMinor = 4;
    // Used both to ask for process ids and to recognise them in the answer.
    constexpr std::uint32_t clientIdPidMask = 1u << 1;
    constexpr std::uint8_t mapStateViewable = 2;
    constexpr std::uint8_t replyType = 1, errorType = 0, genericEventType = 35;

    // Requests go out in batches, read back before the next, so that neither side's buffers
    // fill while the other waits.
    constexpr size_t requestsPerBatch = 256;
    // One recv() may bring in several replies at once; what the current read doesn't need stays in
    // pending for the next.
    constexpr size_t receiveChunk = 65536;

    // Copied with memcpy because p may point at any offset in a buffer, aligned or not.
    std::uint32_t card32 (const std::uint8_t* p)
    {
        std::uint32_t v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    std::uint16_t card16 (const std::uint8_t* p)
    {
        std::uint16_t v;
        std::memcpy (&v, p, sizeof (v));
        return v;
    }

    // Rounds up to the protocol's 4-byte units: 0 stays 0, 5 becomes 8, 8 stays 8.
    size_t padded (size_t n)    { return (n + 3) & ~(size_t) 3; }

    // Low byte first, as the 'l' in the setup message promises the server.
    void put16 (std::vector<std::uint8_t>& out, std::uint16_t v)
    {
        out.push_back ((std::uint8_t) (v & 0xff));
        out.push_back ((std::uint8_t) (v >> 8));
    }

    void put32 (std::vector<std::uint8_t>& out, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back ((std::uint8_t) (v >> (8 * i)));
    }

    // The zeros added here are not counted in the length fields that callers write: "X-Resource"
    // is announced as 10 bytes and takes 12.
    void putPadded (std::vector<std::uint8_t>& out, const std::string& bytes)
    {
        out.insert (out.end(), bytes.begin(), bytes.end());
        out.resize (out.size() + padded (bytes.size()) - bytes.size(), 0);
    }

    // The length field counts 4-byte units, header included, so 2 stands for these 8 bytes.
    std::vector<std::uint8_t> windowRequest (std::uint8_t opcode, std::uint32_t window)
    {
        std::vector<std::uint8_t> request { opcode, 0 };
        put16 (request, 2);
        put32 (request, window);
        return request;
    }
}

X11Connection::~X11Connection()
{
    close();
}

// Can be called repeatedly. It empties the vector that getRoots() refers to, and drops buffered
// bytes so that a later connection can't read them as its own.
void X11Connection::close()
{
    if (socket >= 0)
        ::close (socket);

    socket = -1;
    roots.clear();
    pending.clear();
    pendingAt = 0;
}

// Returns false so that a caller can close and report failure in one statement.
bool X11Connection::fail()
{
    close();
    return false;
}

bool X11Connection::open (const juce::String& displayName, double deadlineMs)
{
    close();
    const auto reached = X11Display::connect (displayName, deadlineMs);

    if (reached.socket < 0)
        return false;

    socket = reached.socket;
    return setUp (reached.authorisationName, reached.cookie, deadlineMs);
}

// Sends protocol version 11.0 and the authorisation, then reads an 8-byte header whose last two
// bytes give the length of the rest in 4-byte units.
bool X11Connection::setUp (const std::string& authName, const std::string& cookie, double deadlineMs)
{
    // Byte order 'l': the server then speaks little-endian to us as well.
    std::vector<std::uint8_t> request { 'l', 0 };
    put16 (request, 11);
    put16 (request, 0);
    put16 (request, (std::uint16_t) authName.size());
    put16 (request, (std::uint16_t) cookie.size());
    put16 (request, 0);
    putPadded (request, authName);
    putPadded (request, cookie);

    std::uint8_t header[8] {};

    if (! sendAll (request.data(), request.size(), deadlineMs) || ! receive (header, sizeof (header), deadlineMs))
        return fail();

    // The rest is at most 256 KB by its own length field.
    std::vector<std::uint8_t> setup ((size_t) card16 (header + 6) * 4);

    // Only status 1 means accepted; a refusal or a demand for more authentication ends here with
    // its body unread, which does no harm since fail() closes the socket.
    if (header[0] != 1 || ! receive (setup.data(), setup.size(), deadlineMs) || ! readSetup (setup))
        return fail();

    // The server numbers the first request after setup 1, and roundTrip() expects lastSequence +
    // 1.
    lastSequence = 0;
    return true;
}

// Walks records of varying length to find each screen's root, checking that a record's fixed part
// fits before reading it. On false, roots may be partly filled; setUp() then clears it through
// fail().
bool X11Connection::readSetup (const std::vector<std::uint8_t>& setup)
{
    constexpr size_t fixedPart = 32, screenPart = 40, depthPart = 8, visualPart = 24;

    if (setup.size() < fixedPart)
        return false;

    const auto vendorLength = (size_t) card16 (setup.data() + 16);
    const auto numScreens = (size_t) setup[20];
    const auto numFormats = (size_t) setup[21];
    // The screens follow the padded vendor name and 8 bytes per format: an 18-byte name and 7
    // formats put the first at 32 + 20 + 56 = 108.
    auto at = fixedPart + padded (vendorLength) + 8 * numFormats;

    for (size_t s = 0; s < numScreens; ++s)
    {
        if (at + screenPart > setup.size())
            return false;

        roots.push_back (card32 (setup.data() + at));
        const auto numDepths = (size_t) setup[at + 39];
        at += screenPart;

        for (size_t d = 0; d < numDepths; ++d)
        {
            if (at + depthPart > setup.size())
                return false;

            // Steps over the depth and its visuals, so 2 visuals move it by 8 + 48 = 56. This may
            // land past the end; the checks above catch that before another record is read.
            at += depthPart + visualPart * card16 (setup.data() + at + 2);
        }
    }

    return ! roots.empty();
}

std::optional<int> X11Connection::extensionOpcode (const char* name, double deadlineMs)
{
    const std::string extension (name);
    std::vector<std::uint8_t> request { queryExtensionOpcode, 0 };
    // For "X-Resource" this is 2 + 12 / 4 = 5 units, or 20 bytes.
    put16 (request, (std::uint16_t) (2 + padded (extension.size()) / 4));
    put16 (request, (std::uint16_t) extension.size());
    put16 (request, 0);
    putPadded (request, extension);

    std::vector<Reply> replies;

    // An error reply gives no answer but leaves the connection open, unlike a failed round trip.
    if (! roundTrip ({ request }, 32, replies, deadlineMs) || replies[0].isError)
        return std::nullopt;

    // Byte 8 says whether the extension is present and byte 9 holds its major opcode. UserWindows
    // takes 0 as a lasting answer and an empty result as one worth retrying.
    return replies[0].bytes[8] != 0 ? (int) replies[0].bytes[9] : 0;
}

std::optional<std::vector<std::uint32_t>> X11Connection::childrenOf (const std::vector<std::uint32_t>& windows, double deadlineMs)
{
    std::vector<std::vector<std::uint8_t>> requests;

    // The ids are copied into requests before anything is sent: windows may be this object's own
    // roots, which a failure clears.
    for (size_t i = 0; i < windows.size() && i < maxWindows; ++i)
        requests.push_back (windowRequest (queryTreeOpcode, windows[i]));

    std::vector<Reply> replies;

    if (! roundTrip (requests, 32 + 4 * maxWindows, replies, deadlineMs))
        return std::nullopt;

    std::vector<std::uint32_t> children;

    for (const auto& reply : replies)
    {
        if (reply.isError)
            continue;

        // The server's count is capped by what was kept: a window with 5000 children yields the
        // first 4096. The parents' children are joined into one list, and a parent that has gone
        // adds none.
        const auto listed = juce::jmin ((size_t) card16 (reply.bytes.data() + 16), (reply.bytes.size() - 32) / 4);

        for (size_t i = 0; i < listed && children.size() < maxWindows; ++i)
            children.push_back (card32 (reply.bytes.data() + 32 + 4 * i));
    }

    return children;
}

std::optional<std::vector<bool>> X11Connection::areShown (const std::vector<std::uint32_t>& windows, double deadlineMs)
{
    std::vector<std::vector<std::uint8_t>> requests;

    for (size_t i = 0; i < windows.size() && i < maxWindows; ++i)
        requests.push_back (windowRequest (getWindowAttributesOpcode, windows[i]));

    std::vector<Reply> replies;

    if (! roundTrip (requests, 44, replies, deadlineMs))
        return std::nullopt;

    std::vector<bool> shown;

    // One entry per window asked about, errors included, because the caller matches entries to
    // windows by index.
    for (const auto& reply : replies)
        shown.push_back (! reply.isError && reply.bytes.size() > 26 && reply.bytes[26] == mapStateViewable);

    return shown;
}

std::optional<std::vector<int>> X11Connection::processIdsOf (const std::vector<std::uint32_t>& windows, int resourceOpcode, double deadlineMs)
{
    // One request per window: the reply names the owning client, not the window asked about.
    std::vector<std::vector<std::uint8_t>> requests;

    for (size_t i = 0; i < windows.size() && i < maxWindows; ++i)
    {
        std::vector<std::uint8_t> request { (std::uint8_t) resourceOpcode, queryClientIdsMinor };
        put16 (request, 4);
        put32 (request, 1);
        put32 (request, windows[i]);
        put32 (request, clientIdPidMask);
        requests.push_back (std::move (request));
    }

    std::vector<Reply> replies;

    if (! roundTrip (requests, 1024, replies, deadlineMs))
        return std::nullopt;

    std::vector<int> owners;

    for (const auto& reply : replies)
    {
        int owner = 0;

        if (! reply.isError)
        {
            // After the header, each id: the client and the mask it answers, the length of its
            // value in bytes, and the value.
            const auto& b = reply.bytes;
            const auto numIds = card32 (b.data() + 8);
            size_t at = 32;

            // numIds comes from the server, so the kept bytes bound the loop as well.
            for (std::uint32_t i = 0; i < numIds && at + 12 <= b.size(); ++i)
            {
                const auto mask = card32 (b.data() + at + 4);
                const auto length = (size_t) card32 (b.data() + at + 8);

                // Written as a subtraction so that a huge length can't overflow a sum; the loop
                // condition ensures it doesn't go below zero. An owner found before the break
                // still counts.
                if (length > b.size() - at - 12)
                    break;

                if ((mask & clientIdPidMask) != 0 && length >= 4)
                    owner = (int) card32 (b.data() + at + 12);

                // An id with a 4-byte value takes 16 bytes, so one at 32 is followed by the next
                // at 48.
                at += 12 + padded (length);
            }
        }

        owners.push_back (owner);
    }

    return owners;
}

// On success replies holds exactly one entry per request, in order, so callers may index it. No
// requests on an open connection succeed with no replies. The deadline covers all batches
// together.
bool X11Connection::roundTrip (const std::vector<std::vector<std::uint8_t>>& requests, size_t keptBytes,
                               std::vector<Reply>& replies, double deadlineMs)
{
    replies.clear();

    if (! isOpen())
        return false;

    // 600 requests go out as 256, 256 and 88.
    for (size_t first = 0; first < requests.size(); first += requestsPerBatch)
    {
        const auto last = juce::jmin (requests.size(), first + requestsPerBatch);
        std::vector<std::uint8_t> batch;

        for (auto i = first; i < last; ++i)
            batch.insert (batch.end(), requests[i].begin(), requests[i].end());

        if (! sendAll (batch.data(), batch.size(), deadlineMs))
            return fail();

        // Every request asked here has a reply or an error, in the order sent; events (none are
        // asked for) are passed over.
        for (auto i = first; i < last;)
        {
            std::uint8_t packet[32];

            if (! receive (packet, sizeof (packet), deadlineMs))
                return fail();

            // The top bit only marks an event that another client sent, so it is masked off before
            // the type is compared.
            const auto type = (std::uint8_t) (packet[0] & 0x7f);
            const auto sequence = card16 (packet + 2);
            // Sequence numbers are 16 bits wide; the cast makes 65535 wrap to 0 as the server's
            // do.
            const auto expected = (std::uint16_t) (lastSequence + 1);

            if (type == errorType || type == replyType)
            {
                Reply reply;
                reply.isError = type == errorType;
                reply.bytes.assign (packet, packet + sizeof (packet));

                if (type == replyType)
                {
                    // With 5000 children, extra is 20000 bytes; childrenOf() keeps 16384 of them
                    // and 3616 are passed over. All must be consumed, or the next packet would be
                    // read from the middle of this one.
                    const auto extra = (size_t) card32 (packet + 4) * 4;
                    const auto kept = juce::jmin (extra, keptBytes > 32 ? keptBytes - 32 : 0);
                    reply.bytes.resize (32 + kept);

                    if (! receive (reply.bytes.data() + 32, kept, deadlineMs) || ! passOver (extra - kept, deadlineMs))
                        return fail();
                }

                // Anything out of turn means the stream is not what was asked for.
                if (sequence != expected)
                    return fail();

                lastSequence = expected;
                replies.push_back (std::move (reply));
                // Only a reply or an error advances the count; an event leaves the same request
                // waiting.
                ++i;
            }
            else if (type == genericEventType && ! passOver ((size_t) card32 (packet + 4) * 4, deadlineMs))
            {
                return fail();
            }
        }
    }

    return true;
}

bool X11Connection::waitFor (short events, double deadlineMs)
{
    for (;;)
    {
        pollfd p { socket, events, 0 };
        // The time left is worked out anew on each turn, so repeated signals can't stretch the
        // wait.
        const auto ready = ::poll (&p, 1, X11Display::millisecondsUntil (deadlineMs));

        if (ready > 0)
            return true;

        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool X11Connection::sendAll (const std::uint8_t* data, size_t size, double deadlineMs)
{
    while (size > 0)
    {
        // Sends first and polls only when the socket takes no more. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE, which by default would end the host.
        const auto sent = ::send (socket, data, size, MSG_NOSIGNAL);

        if (sent > 0)
        {
            data += sent;
            size -= (size_t) sent;
        }
        else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        {
            return false;
        }
        else if (! waitFor (POLLOUT, deadlineMs))
        {
            return false;
        }
    }

    return true;
}

// Fills data completely or fails; with a null data the bytes are consumed and dropped. The
// deadline matters only once nothing is ready to read.
bool X11Connection::receive (std::uint8_t* data, size_t size, double deadlineMs)
{
    while (size > 0)
    {
        if (pendingAt < pending.size())
        {
            const auto taken = juce::jmin (size, pending.size() - pendingAt);

            if (data != nullptr)
            {
                std::memcpy (data, pending.data() + pendingAt, taken);
                data += taken;
            }

            pendingAt += taken;
            size -= taken;
            continue;
        }

        pending.resize (receiveChunk);
        pendingAt = 0;
        const auto got = ::recv (socket, pending.data(), pending.size(), 0);

        if (got > 0)
        {
            pending.resize ((size_t) got);
            continue;
        }

        // Without this the buffer would still hold receiveChunk zero bytes, and the next turn
        // would hand them out as received data.
        pending.clear();

        // The server closed the connection, or it cannot be read.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;

        if (! waitFor (POLLIN, deadlineMs))
            return false;
    }

    return true;
}

// The skipped bytes go through the fixed-size buffer, so a long reply costs time but no extra
// memory.
bool X11Connection::passOver (size_t size, double deadlineMs)
{
    return receive (nullptr, size, deadlineMs);
}

} // namespace telvor::detail
