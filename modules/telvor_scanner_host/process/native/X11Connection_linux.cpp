#include "X11Connection.h"

#include "../../boundary/SafeFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvor::detail
{

namespace
{
    // The protocol's numbers, as its specification gives them.
    constexpr std::uint8_t queryTreeOpcode = 15, getWindowAttributesOpcode = 3, queryExtensionOpcode = 98;
    constexpr std::uint8_t queryClientIdsMinor = 4;
    constexpr std::uint32_t clientIdPidMask = 1u << 1;
    constexpr std::uint8_t mapStateViewable = 2;
    constexpr std::uint8_t replyType = 1, errorType = 0, genericEventType = 35;
    constexpr int tcpPortBase = 6000;

    // The user's authority file names a display's cookie by where it is reached.
    constexpr std::uint16_t familyInternet = 0, familyInternet6 = 6, familyLocal = 256, familyWild = 65535;
    constexpr auto cookieName = "MIT-MAGIC-COOKIE-1";
    constexpr size_t maxAuthorityBytes = 1 << 20;

    // Requests go out in batches, read back before the next, so that neither side's buffers
    // fill while the other waits.
    constexpr size_t requestsPerBatch = 256;
    constexpr size_t receiveChunk = 65536;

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

    std::uint16_t bigEndian16 (const std::uint8_t* p)
    {
        return (std::uint16_t) ((p[0] << 8) | p[1]);
    }

    size_t padded (size_t n)    { return (n + 3) & ~(size_t) 3; }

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

    void putPadded (std::vector<std::uint8_t>& out, const std::string& bytes)
    {
        out.insert (out.end(), bytes.begin(), bytes.end());
        out.resize (out.size() + padded (bytes.size()) - bytes.size(), 0);
    }

    std::vector<std::uint8_t> windowRequest (std::uint8_t opcode, std::uint32_t window)
    {
        std::vector<std::uint8_t> request { opcode, 0 };
        put16 (request, 2);
        put32 (request, window);
        return request;
    }

    int millisecondsUntil (double deadlineMs)
    {
        return (int) juce::jlimit (0.0, 60000.0, std::ceil (deadlineMs - juce::Time::getMillisecondCounterHiRes()));
    }

    std::string thisHostName()
    {
        char name[256] {};

        if (gethostname (name, sizeof (name) - 1) != 0)
            return {};

        return name;
    }

    // Where a display's cookie is looked for, and what it is called there.
    struct AuthorityKey
    {
        std::uint16_t family = familyLocal;
        std::string address, number;
    };

    // The cookie that the user's authority file holds for the display, as the X libraries
    // choose it: an entry for this address (or any address) and this display (or any display).
    std::string cookieFor (const AuthorityKey& key)
    {
        auto path = juce::SystemStats::getEnvironmentVariable ("XAUTHORITY", {});

        if (path.isEmpty())
        {
            const auto home = juce::SystemStats::getEnvironmentVariable ("HOME", {});

            if (! juce::File::isAbsolutePath (home))
                return {};

            path = juce::File (home).getChildFile (".Xauthority").getFullPathName();
        }

        if (! juce::File::isAbsolutePath (path))
            return {};

        // A file larger than any such file is no authority file: a tail of it would not parse.
        const juce::File file (path);

        if (SafeFiles::describe (file, true).size > (juce::int64) maxAuthorityBytes)
            return {};

        const auto bytes = SafeFiles::readTail (file, maxAuthorityBytes, true);
        const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
        size_t at = 0;

        const auto field = [&] (std::string& out)
        {
            if (at + 2 > bytes.getSize())
                return false;

            const auto length = (size_t) bigEndian16 (data + at);
            at += 2;

            if (length > bytes.getSize() - at)
                return false;

            out.assign (reinterpret_cast<const char*> (data + at), length);
            at += length;
            return true;
        };

        while (at + 2 <= bytes.getSize())
        {
            const auto family = bigEndian16 (data + at);
            at += 2;
            std::string address, number, name, cookie;

            if (! (field (address) && field (number) && field (name) && field (cookie)))
                return {};

            const auto addressMatches = family == familyWild || (family == key.family && address == key.address);
            const auto numberMatches = number.empty() || number == key.number;

            if (addressMatches && numberMatches && name == cookieName)
                return cookie;
        }

        return {};
    }

    int connectTo (int domain, const sockaddr* address, socklen_t length, double deadlineMs)
    {
        const auto fd = ::socket (domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

        if (fd < 0)
            return -1;

        if (::connect (fd, address, length) == 0)
            return fd;

        if (errno == EINPROGRESS)
        {
            pollfd p { fd, POLLOUT, 0 };
            int error = 0;
            socklen_t errorLength = sizeof (error);

            if (::poll (&p, 1, millisecondsUntil (deadlineMs)) == 1
                 && getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0)
                return fd;
        }

        ::close (fd);
        return -1;
    }

    int connectLocal (const std::string& path, bool abstract, double deadlineMs)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;

        if (path.size() + offset >= sizeof (address.sun_path))
            return -1;

        std::memcpy (address.sun_path + offset, path.data(), path.size());
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        return connectTo (AF_UNIX, reinterpret_cast<const sockaddr*> (&address), length, deadlineMs);
    }
}

X11Connection::~X11Connection()
{
    close();
}

void X11Connection::close()
{
    if (socket >= 0)
        ::close (socket);

    socket = -1;
    roots.clear();
    pending.clear();
    pendingAt = 0;
}

bool X11Connection::fail()
{
    close();
    return false;
}

bool X11Connection::open (const juce::String& displayName, double deadlineMs)
{
    close();

    // [protocol/][host]:display[.screen], or a socket's own path before the colon.
    auto name = displayName.toStdString();
    std::string protocol;

    if (const auto slash = name.find ('/'); slash != std::string::npos && slash > 0 && name[0] != '/')
    {
        protocol = name.substr (0, slash);
        name = name.substr (slash + 1);
    }

    const auto colon = name.rfind (':');

    if (colon == std::string::npos)
        return false;

    const auto host = name.substr (0, colon);
    AuthorityKey key;
    const auto afterColon = name.substr (colon + 1);
    key.number = afterColon.substr (0, afterColon.find ('.'));

    if (key.number.empty() || key.number.size() > 5 || key.number.find_first_not_of ("0123456789") != std::string::npos
         || (! host.empty() && host.back() == ':'))
        return false;

    const auto displayNumber = std::stoi (key.number);

    if (displayNumber > 65535 - tcpPortBase)
        return false;

    const auto localName = thisHostName();
    key.address = localName;

    if (protocol != "tcp" && protocol != "inet" && protocol != "inet6" && (host.empty() || host == "unix" || host[0] == '/'))
    {
        if (! host.empty() && host[0] == '/')
        {
            socket = connectLocal (host, false, deadlineMs);
        }
        else
        {
            const auto path = "/tmp/.X11-unix/X" + key.number;
            socket = connectLocal (path, false, deadlineMs);

            if (socket < 0)
                socket = connectLocal (path, true, deadlineMs);
        }
    }
    else
    {
        const auto port = (std::uint16_t) (tcpPortBase + displayNumber);
        sockaddr_in v4 {};
        sockaddr_in6 v6 {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons (port);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons (port);

        if (host == "localhost" || host == localName || host == "127.0.0.1")
        {
            v4.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socket = connectTo (AF_INET, reinterpret_cast<const sockaddr*> (&v4), sizeof (v4), deadlineMs);
        }
        else if (inet_pton (AF_INET, host.c_str(), &v4.sin_addr) == 1)
        {
            // A connection to this machine is known to the authority file by the machine's name.
            if ((ntohl (v4.sin_addr.s_addr) >> 24) != 127)
            {
                key.family = familyInternet;
                key.address.assign (reinterpret_cast<const char*> (&v4.sin_addr), 4);
            }

            socket = connectTo (AF_INET, reinterpret_cast<const sockaddr*> (&v4), sizeof (v4), deadlineMs);
        }
        else if (inet_pton (AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
        {
            if (! IN6_IS_ADDR_LOOPBACK (&v6.sin6_addr))
            {
                key.family = familyInternet6;
                key.address.assign (reinterpret_cast<const char*> (&v6.sin6_addr), 16);
            }

            socket = connectTo (AF_INET6, reinterpret_cast<const sockaddr*> (&v6), sizeof (v6), deadlineMs);
        }
    }

    if (socket < 0)
        return false;

    return setUp (key.family, key.address, key.number, deadlineMs);
}

bool X11Connection::setUp (std::uint16_t family, const std::string& address, const std::string& number, double deadlineMs)
{
    AuthorityKey key;
    key.family = family;
    key.address = address;
    key.number = number;
    const auto cookie = cookieFor (key);
    const std::string authName = cookie.empty() ? std::string() : std::string (cookieName);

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

    if (header[0] != 1 || ! receive (setup.data(), setup.size(), deadlineMs) || ! readSetup (setup))
        return fail();

    lastSequence = 0;
    return true;
}

bool X11Connection::readSetup (const std::vector<std::uint8_t>& setup)
{
    constexpr size_t fixedPart = 32, screenPart = 40, depthPart = 8, visualPart = 24;

    if (setup.size() < fixedPart)
        return false;

    const auto vendorLength = (size_t) card16 (setup.data() + 16);
    const auto numScreens = (size_t) setup[20];
    const auto numFormats = (size_t) setup[21];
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

            at += depthPart + visualPart * card16 (setup.data() + at + 2);
        }
    }

    return ! roots.empty();
}

std::optional<int> X11Connection::extensionOpcode (const char* name, double deadlineMs)
{
    const std::string extension (name);
    std::vector<std::uint8_t> request { queryExtensionOpcode, 0 };
    put16 (request, (std::uint16_t) (2 + padded (extension.size()) / 4));
    put16 (request, (std::uint16_t) extension.size());
    put16 (request, 0);
    putPadded (request, extension);

    std::vector<Reply> replies;

    if (! roundTrip ({ request }, 32, replies, deadlineMs) || replies[0].isError)
        return std::nullopt;

    return replies[0].bytes[8] != 0 ? (int) replies[0].bytes[9] : 0;
}

std::optional<std::vector<std::uint32_t>> X11Connection::childrenOf (const std::vector<std::uint32_t>& windows, double deadlineMs)
{
    std::vector<std::vector<std::uint8_t>> requests;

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

            for (std::uint32_t i = 0; i < numIds && at + 12 <= b.size(); ++i)
            {
                const auto mask = card32 (b.data() + at + 4);
                const auto length = (size_t) card32 (b.data() + at + 8);

                if (length > b.size() - at - 12)
                    break;

                if ((mask & clientIdPidMask) != 0 && length >= 4)
                    owner = (int) card32 (b.data() + at + 12);

                at += 12 + padded (length);
            }
        }

        owners.push_back (owner);
    }

    return owners;
}

bool X11Connection::roundTrip (const std::vector<std::vector<std::uint8_t>>& requests, size_t keptBytes,
                               std::vector<Reply>& replies, double deadlineMs)
{
    replies.clear();

    if (! isOpen())
        return false;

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

            const auto type = (std::uint8_t) (packet[0] & 0x7f);
            const auto sequence = card16 (packet + 2);
            const auto expected = (std::uint16_t) (lastSequence + 1);

            if (type == errorType || type == replyType)
            {
                Reply reply;
                reply.isError = type == errorType;
                reply.bytes.assign (packet, packet + sizeof (packet));

                if (type == replyType)
                {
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
        const auto ready = ::poll (&p, 1, millisecondsUntil (deadlineMs));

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

        pending.clear();

        // The server closed the connection, or it cannot be read.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;

        if (! waitFor (POLLIN, deadlineMs))
            return false;
    }

    return true;
}

bool X11Connection::passOver (size_t size, double deadlineMs)
{
    return receive (nullptr, size, deadlineMs);
}

} // namespace telvor::detail
