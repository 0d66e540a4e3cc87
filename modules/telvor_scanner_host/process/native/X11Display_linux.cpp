/*
 * Takes a display name apart, opens a stream socket to it without blocking past the deadline, and
 * finds the cookie to present there. The public connect() parses the name, then goes through the
 * local or the TCP route, both of which end in connectTo(). On the way an AuthorityKey is settled:
 * it starts as this machine's name, and the TCP route may replace that with a numeric address. So
 * the cookie lookup has to come after the connection.
 */
#include "X11Display.h"

#include "../../boundary/SafeFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace telvor::detail
{

namespace
{
    constexpr int tcpPortBase = 6000;

    // The user's authority file names a display's cookie by where it is reached.
    constexpr std::uint16_t familyInternet = 0, familyInternet6 = 6, familyLocal = 256, familyWild = 65535;
    constexpr auto cookieName = "MIT-MAGIC-COOKIE-1";
    constexpr size_t maxAuthorityBytes = 1 << 20;

    // The caller must have checked that two bytes are there. The bytes 1 and 0 give 256, which is
    // familyLocal.
    std::uint16_t bigEndian16 (const std::uint8_t* p)
    {
        return (std::uint16_t) ((p[0] << 8) | p[1]);
    }

    std::string thisHostName()
    {
        // Zero-filled, and one byte is held back from gethostname(), so the name is terminated
        // even if it was cut short.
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

            // A relative path would depend on the current folder, so it counts as no authority
            // file.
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

        // Reads one counted string, a two-byte length and then that many bytes, and moves past it:
        // a length of 4 moves the position by 6. False means that the data ends too early.
        const auto field = [&] (std::string& out)
        {
            if (at + 2 > bytes.getSize())
                return false;

            const auto length = (size_t) bigEndian16 (data + at);
            at += 2;

            // The position is within the data here, so the subtraction cannot wrap, as adding the
            // length to the position might.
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

            // The fields are read in file order, which && keeps. After a cut-off field the start
            // of the next entry is unknown, so the search ends.
            if (! (field (address) && field (number) && field (name) && field (cookie)))
                return {};

            // A wild family matches whatever its address says, and an empty number matches every
            // display. The first entry that fits wins, so the order in the file matters.
            const auto addressMatches = family == familyWild || (family == key.family && address == key.address);
            const auto numberMatches = number.empty() || number == key.number;

            if (addressMatches && numberMatches && name == cookieName)
                return cookie;
        }

        return {};
    }

    // Returns a connected socket that the caller owns, or -1 with nothing left open.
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

            // A refused connection also ends the poll, so SO_ERROR has to tell success from
            // failure. After the deadline the wait is 0 ms and this is a single look.
            if (::poll (&p, 1, X11Display::millisecondsUntil (deadlineMs)) == 1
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

        // Leaves room for the byte that ends a file's path; an abstract name has its leading zero
        // byte counted instead.
        if (path.size() + offset >= sizeof (address.sun_path))
            return -1;

        std::memcpy (address.sun_path + offset, path.data(), path.size());
        // Every counted byte belongs to an abstract name, so no final zero is counted for it. The
        // 17 characters of "/tmp/.X11-unix/X0" give 18 after the offset of sun_path either way: a
        // zero behind the path, or one before it.
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        return connectTo (AF_UNIX, reinterpret_cast<const sockaddr*> (&address), length, deadlineMs);
    }

    // [protocol/][host]:display[.screen], or a socket's own path before the colon.
    struct DisplayName
    {
        std::string protocol, host, number;
        int displayNumber = 0;

        static std::optional<DisplayName> parse (const juce::String& text)
        {
            DisplayName result;
            auto name = text.toStdString();

            if (const auto slash = name.find ('/'); slash != std::string::npos && slash > 0 && name[0] != '/')
            {
                result.protocol = name.substr (0, slash);
                name = name.substr (slash + 1);
            }

            // The last colon, since an IPv6 address has its own: "::1:0" is host "::1", display 0.
            const auto colon = name.rfind (':');

            if (colon == std::string::npos)
                return std::nullopt;

            result.host = name.substr (0, colon);
            const auto afterColon = name.substr (colon + 1);
            result.number = afterColon.substr (0, afterColon.find ('.'));

            // At most five digits, so std::stoi() below can neither throw nor overflow. A host
            // that still ends in a colon, as in "host::0", is refused.
            if (result.number.empty() || result.number.size() > 5
                 || result.number.find_first_not_of ("0123456789") != std::string::npos
                 || (! result.host.empty() && result.host.back() == ':'))
                return std::nullopt;

            result.displayNumber = std::stoi (result.number);

            // The highest display is 59535, which keeps the port within 16 bits.
            if (result.displayNumber > 65535 - tcpPortBase)
                return std::nullopt;

            return result;
        }

        bool isLocal() const
        {
            return protocol != "tcp" && protocol != "inet" && protocol != "inet6"
                && (host.empty() || host == "unix" || host[0] == '/');
        }
    };

    int connectLocalDisplay (const DisplayName& name, double deadlineMs)
    {
        // The host part alone is the path: "/run/x:0" connects to "/run/x".
        if (! name.host.empty() && name.host[0] == '/')
            return connectLocal (name.host, false, deadlineMs);

        const auto path = "/tmp/.X11-unix/X" + name.number;
        const auto fd = connectLocal (path, false, deadlineMs);
        return fd >= 0 ? fd : connectLocal (path, true, deadlineMs);
    }

    // A connection to this machine is known to the authority file by the machine's name;
    // another by its address.
    int connectTcpDisplay (const DisplayName& name, const std::string& localName, AuthorityKey& key, double deadlineMs)
    {
        const auto port = (std::uint16_t) (tcpPortBase + name.displayNumber);
        sockaddr_in v4 {};
        sockaddr_in6 v6 {};
        v4.sin_family = AF_INET;
        v4.sin_port = htons (port);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons (port);
        const auto& host = name.host;

        if (host == "localhost" || host == localName || host == "127.0.0.1")
        {
            v4.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            return connectTo (AF_INET, reinterpret_cast<const sockaddr*> (&v4), sizeof (v4), deadlineMs);
        }

        if (inet_pton (AF_INET, host.c_str(), &v4.sin_addr) == 1)
        {
            // The address is in network order, so it is turned round before its first byte is
            // compared. All of 127.x.x.x is this machine and keeps the key with the machine's
            // name.
            if ((ntohl (v4.sin_addr.s_addr) >> 24) != 127)
            {
                key.family = familyInternet;
                // The raw bytes in network order, since cookieFor() compares them with the entry's
                // bytes as they stand.
                key.address.assign (reinterpret_cast<const char*> (&v4.sin_addr), 4);
            }

            return connectTo (AF_INET, reinterpret_cast<const sockaddr*> (&v4), sizeof (v4), deadlineMs);
        }

        if (inet_pton (AF_INET6, host.c_str(), &v6.sin6_addr) == 1)
        {
            if (! IN6_IS_ADDR_LOOPBACK (&v6.sin6_addr))
            {
                key.family = familyInternet6;
                key.address.assign (reinterpret_cast<const char*> (&v6.sin6_addr), 16);
            }

            return connectTo (AF_INET6, reinterpret_cast<const sockaddr*> (&v6), sizeof (v6), deadlineMs);
        }

        return -1;
    }
}

X11Display::Reached X11Display::connect (const juce::String& displayName, double deadlineMs)
{
    Reached reached;
    const auto name = DisplayName::parse (displayName);

    if (! name.has_value())
        return reached;

    const auto localName = thisHostName();
    AuthorityKey key;
    key.address = localName;
    key.number = name->number;

    reached.socket = name->isLocal() ? connectLocalDisplay (*name, deadlineMs)
                                     : connectTcpDisplay (*name, localName, key, deadlineMs);

    if (reached.socket < 0)
        return reached;

    reached.cookie = cookieFor (key);

    // Without a cookie the name stays empty too, and the open socket is still returned.
    if (! reached.cookie.empty())
        reached.authorisationName = cookieName;

    return reached;
}

int X11Display::millisecondsUntil (double deadlineMs)
{
    // Rounded up, so that 0.2 ms left waits 1 ms instead of spinning on 0. The lower bound matters
    // as well: poll() takes a negative time as no limit.
    return (int) juce::jlimit (0.0, 60000.0, std::ceil (deadlineMs - juce::Time::getMillisecondCounterHiRes()));
}

} // namespace telvor::detail
