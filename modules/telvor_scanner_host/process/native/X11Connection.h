#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvor::detail
{

/** A connection to an X display that speaks the little of the X protocol that UserWindows
    asks: which windows there are, which are shown, and which process owns each. Every call
    has a deadline, since the display is outside the host and may never answer: another client
    may hold the server grabbed (a plug-in in a scanner can), the server may be stopped, or
    DISPLAY may name a socket that accepts and then says nothing. So the socket never blocks,
    each call gives up at its deadline (a time on juce::Time::getMillisecondCounterHiRes()),
    and after a call that failed or was given up the connection is closed, since what it would
    read next is unknown: isOpen() then says so, and nothing more is sent.

    It connects through X11Display (the socket and cookie, as the X libraries find them), with
    no library of the display's in the host: a host that has no X libraries runs all the same,
    and no library's shared state is touched from a scanning thread.

    What the server sends is read within bounds: a reply longer than the call can use is
    passed over without being kept, and at most maxWindows windows are listed.

    Use one object from one thread at a time.
*/
class X11Connection
{
public:
    X11Connection() = default;
    ~X11Connection();

    /** The most windows that one call lists or asks about. */
    static constexpr size_t maxWindows = 4096;

    /** Connects to the display named as DISPLAY names it (":0", ":0.0", "unix:1",
        "127.0.0.1:10.0", "localhost:10"). False when there is no such display, it refused the
        connection or it did not answer by the deadline.
    */
    bool open (const juce::String& displayName, double deadlineMs);

    /** True while the connection can be used. */
    bool isOpen() const noexcept    { return socket >= 0; }

    /** Closes the connection. */
    void close();

    /** The root window of each of the display's screens. */
    const std::vector<std::uint32_t>& getRoots() const noexcept     { return roots; }

    /** The major opcode of the extension of this name, or 0 when the server has none; nothing
        when the call failed.
    */
    std::optional<int> extensionOpcode (const char* name, double deadlineMs);

    /** The children of each window, in order, at most maxWindows in all. */
    std::optional<std::vector<std::uint32_t>> childrenOf (const std::vector<std::uint32_t>& windows, double deadlineMs);

    /** Which of these windows are shown (mapped, with every ancestor mapped). A window that is
        gone counts as not shown.
    */
    std::optional<std::vector<bool>> areShown (const std::vector<std::uint32_t>& windows, double deadlineMs);

    /** The process that owns each window, as the server took it from the connection of its
        client (the X-Resource extension, whose major opcode is given); 0 where the server
        does not know.
    */
    std::optional<std::vector<int>> processIdsOf (const std::vector<std::uint32_t>& windows, int resourceOpcode, double deadlineMs);

private:
    struct Reply
    {
        bool isError = false;
        std::vector<std::uint8_t> bytes;    // the first 32 bytes, then what is kept of the rest
    };

    bool setUp (const std::string& authorisationName, const std::string& cookie, double deadlineMs);
    bool readSetup (const std::vector<std::uint8_t>& setup);

    // Sends the requests (each a whole request, its length already in it) and reads one reply
    // or error for each, keeping at most keptBytes of each reply.
    bool roundTrip (const std::vector<std::vector<std::uint8_t>>& requests, size_t keptBytes,
                    std::vector<Reply>& replies, double deadlineMs);

    bool sendAll (const std::uint8_t* data, size_t size, double deadlineMs);
    bool receive (std::uint8_t* data, size_t size, double deadlineMs);
    bool passOver (size_t size, double deadlineMs);
    bool waitFor (short events, double deadlineMs);
    bool fail();

    int socket = -1;
    std::uint16_t lastSequence = 0;
    std::vector<std::uint32_t> roots;
    std::vector<std::uint8_t> pending;
    size_t pendingAt = 0;

    JUCE_DECLARE_NON_COPYABLE (X11Connection)
};

} // namespace telvor::detail
