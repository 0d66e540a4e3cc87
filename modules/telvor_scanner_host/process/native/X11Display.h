#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace telvor::detail
{

/** Where an X display is reached, as DISPLAY names it, and what it asks of a client that
    connects: a socket opened by a deadline, and the cookie of the user's Xauthority file for
    that display, chosen as the X libraries choose it.

    ":N" is the local socket (a file, then the abstract name); "host:N" is TCP on port
    6000 + N; a name that starts with '/' is a socket's own path. A host name is taken only as
    a numeric address, "localhost" or this machine's own name, since looking up another would
    wait on a name server that has no deadline. The authority file is read within a bound
    (1 MiB) and a damaged one gives no cookie.

    Stateless; any thread.
*/
struct X11Display
{
    /** A socket to the display and how to introduce ourselves to it. */
    struct Reached
    {
        int socket = -1;                    // non-blocking, close-on-exec; -1: not reached
        std::string authorisationName;      // empty when there is no cookie
        std::string cookie;
    };

    /** Connects to the display of this name by the deadline (a time on
        juce::Time::getMillisecondCounterHiRes()); the caller owns the socket.
    */
    static Reached connect (const juce::String& displayName, double deadlineMs);

    /** The milliseconds left until the deadline, for poll(): 0 once it has passed, at most a
        minute.
    */
    static int millisecondsUntil (double deadlineMs);
};

} // namespace telvor::detail
