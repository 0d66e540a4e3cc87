#include "../UserWindows.h"

#include <dlfcn.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace telvor::detail
{

namespace xcbInterface
{
    // The little of libxcb's interface that is used, as its headers declare it. libxcb is
    // loaded when first needed, so that neither the module nor a host needs it to build, and
    // a host on a machine without X runs all the same. Replies are read by their offsets in
    // the protocol, which is fixed.
    struct Connection;
    struct Cookie { unsigned int sequence; };
    struct ScreenIterator { const void* data; int rem; int index; };
    struct Extension { const char* name; int globalId; };
    struct ProtocolRequest { size_t count; Extension* extension; std::uint8_t opcode; std::uint8_t isVoid; };
    struct GenericError;

    // The X-Resource extension, whose QueryClientIds (minor opcode 4) gives the process id
    // that the server took from the connection of the client that owns a resource.
    inline Extension resourceExtension { "X-Resource", 0 };
    constexpr std::uint8_t queryClientIds = 4;
    constexpr std::uint32_t clientIdPidMask = 1u << 1;
    constexpr int requestChecked = 1;

    constexpr std::uint8_t mapStateViewable = 2;
    constexpr size_t maxWindowsLooked = 4096;

    struct Xcb
    {
        Connection* (*connect) (const char*, int*) = nullptr;
        int (*hasError) (Connection*) = nullptr;
        void (*disconnect) (Connection*) = nullptr;
        const void* (*getSetup) (Connection*) = nullptr;
        ScreenIterator (*setupRoots) (const void*) = nullptr;
        void (*screenNext) (ScreenIterator*) = nullptr;
        Cookie (*queryTree) (Connection*, std::uint32_t) = nullptr;
        void* (*queryTreeReply) (Connection*, Cookie, GenericError**) = nullptr;
        std::uint32_t* (*treeChildren) (const void*) = nullptr;
        int (*treeChildrenLength) (const void*) = nullptr;
        Cookie (*getWindowAttributes) (Connection*, std::uint32_t) = nullptr;
        void* (*getWindowAttributesReply) (Connection*, Cookie, GenericError**) = nullptr;
        const void* (*getExtensionData) (Connection*, Extension*) = nullptr;
        unsigned int (*sendRequest) (Connection*, int, struct iovec*, const ProtocolRequest*) = nullptr;
        void* (*waitForReply) (Connection*, unsigned int, GenericError**) = nullptr;

        bool load()
        {
            library = dlopen ("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);

            if (library == nullptr)
                return false;

            return take (connect, "xcb_connect") && take (hasError, "xcb_connection_has_error")
                && take (disconnect, "xcb_disconnect") && take (getSetup, "xcb_get_setup")
                && take (setupRoots, "xcb_setup_roots_iterator") && take (screenNext, "xcb_screen_next")
                && take (queryTree, "xcb_query_tree") && take (queryTreeReply, "xcb_query_tree_reply")
                && take (treeChildren, "xcb_query_tree_children") && take (treeChildrenLength, "xcb_query_tree_children_length")
                && take (getWindowAttributes, "xcb_get_window_attributes")
                && take (getWindowAttributesReply, "xcb_get_window_attributes_reply")
                && take (getExtensionData, "xcb_get_extension_data") && take (sendRequest, "xcb_send_request")
                && take (waitForReply, "xcb_wait_for_reply");
        }

        ~Xcb()
        {
            if (library != nullptr)
                dlclose (library);
        }

        template <typename Function>
        bool take (Function& function, const char* name)
        {
            function = reinterpret_cast<Function> (dlsym (library, name));
            return function != nullptr;
        }

        void* library = nullptr;
    };

    // A reply that libxcb allocated, freed as it says.
    struct Reply
    {
        explicit Reply (void* r) : data (static_cast<const std::uint8_t*> (r)) {}
        ~Reply()    { std::free (const_cast<std::uint8_t*> (data)); }

        const std::uint8_t* data;

        JUCE_DECLARE_NON_COPYABLE (Reply)
    };

    inline std::uint32_t readCard32 (const std::uint8_t* p)
    {
        std::uint32_t value;
        std::memcpy (&value, p, sizeof (value));
        return value;
    }
}

using namespace xcbInterface;

struct UserWindows::Native
{
    Xcb xcb;
    Connection* connection = nullptr;
    std::vector<std::uint32_t> roots;

    ~Native()
    {
        if (connection != nullptr)
            xcb.disconnect (connection);
    }

    bool connect()
    {
        const auto* display = std::getenv ("DISPLAY");

        if (display == nullptr || *display == 0 || ! xcb.load())
            return false;

        connection = xcb.connect (display, nullptr);

        if (connection == nullptr || xcb.hasError (connection) != 0)
            return false;

        // A server without the extension cannot say whose a window is.
        const auto* extension = static_cast<const std::uint8_t*> (xcb.getExtensionData (connection, &resourceExtension));

        if (extension == nullptr || extension[8] == 0)
            return false;

        // The root window is the first field of each screen.
        for (auto screens = xcb.setupRoots (xcb.getSetup (connection)); screens.rem > 0; xcb.screenNext (&screens))
            roots.push_back (readCard32 (static_cast<const std::uint8_t*> (screens.data)));

        return ! roots.empty();
    }

    std::vector<std::uint32_t> childrenOf (std::uint32_t window)
    {
        std::vector<std::uint32_t> children;
        GenericError* error = nullptr;
        auto* reply = xcb.queryTreeReply (connection, xcb.queryTree (connection, window), &error);
        std::free (error);

        if (reply != nullptr)
        {
            const Reply held (reply);
            const auto* list = xcb.treeChildren (reply);
            children.assign (list, list + juce::jmax (0, xcb.treeChildrenLength (reply)));
        }

        return children;
    }

    // The windows among these that are shown, asked about all at once.
    std::vector<std::uint32_t> shown (const std::vector<std::uint32_t>& windows)
    {
        std::vector<Cookie> cookies;

        for (auto w : windows)
            cookies.push_back (xcb.getWindowAttributes (connection, w));

        std::vector<std::uint32_t> result;

        for (size_t i = 0; i < windows.size(); ++i)
        {
            GenericError* error = nullptr;
            auto* reply = xcb.getWindowAttributesReply (connection, cookies[i], &error);
            std::free (error);

            // A window that has gone since it was listed gives an error instead.
            if (reply != nullptr)
            {
                const Reply held (reply);

                if (held.data[26] == mapStateViewable)
                    result.push_back (windows[i]);
            }
        }

        return result;
    }

    // The process that owns each window, as the server knows it (0 where it does not).
    std::vector<int> ownersOf (const std::vector<std::uint32_t>& windows)
    {
        std::vector<unsigned int> sequences;

        for (auto w : windows)
        {
            struct { std::uint8_t major, minor; std::uint16_t length; std::uint32_t numAsked; } request { 0, 0, 0, 1 };
            // The window, and what is asked of its owner: its process id.
            std::uint32_t asked[2] = { w, clientIdPidMask };

            // Two vectors before the request are libxcb's own.
            struct iovec parts[6] {};
            parts[2] = { &request, sizeof (request) };
            parts[4] = { asked, sizeof (asked) };
            const ProtocolRequest protocol { 4, &resourceExtension, queryClientIds, 0 };
            sequences.push_back (xcb.sendRequest (connection, requestChecked, parts + 2, &protocol));
        }

        std::vector<int> owners;

        for (auto sequence : sequences)
        {
            GenericError* error = nullptr;
            auto* reply = sequence != 0 ? xcb.waitForReply (connection, sequence, &error) : nullptr;
            std::free (error);
            int owner = 0;

            if (reply != nullptr)
            {
                // 32 bytes of header (with the number of ids at 8), then each id: the client
                // and the mask it answers, the length of its value in bytes, and the value.
                const Reply held (reply);
                const auto size = 32 + (size_t) readCard32 (held.data + 4) * 4;
                const auto numIds = readCard32 (held.data + 8);
                size_t at = 32;

                for (std::uint32_t i = 0; i < numIds && at + 12 <= size; ++i)
                {
                    const auto mask = readCard32 (held.data + at + 4);
                    const auto length = (size_t) readCard32 (held.data + at + 8);

                    if (length > size - at - 12)
                        break;

                    if ((mask & clientIdPidMask) != 0 && length >= 4)
                        owner = (int) readCard32 (held.data + at + 12);

                    at += 12 + (length & ~(size_t) 3);
                }
            }

            owners.push_back (owner);
        }

        return owners;
    }
};

UserWindows::UserWindows()  : native (std::make_unique<Native>())
{
    if (! native->connect())
        native.reset();
}

UserWindows::~UserWindows() = default;

bool UserWindows::isAvailable() const
{
    return native != nullptr && native->xcb.hasError (native->connection) == 0;
}

bool UserWindows::anyShownBy (const juce::Array<int>& processIds)
{
    if (! isAvailable() || processIds.isEmpty())
        return false;

    // The windows at the top, and the ones inside them: a window manager frames each client's
    // window in one of its own.
    std::vector<std::uint32_t> candidates;

    for (auto root : native->roots)
        for (auto w : native->shown (native->childrenOf (root)))
            if (candidates.size() < maxWindowsLooked)
                candidates.push_back (w);

    const auto owners = native->ownersOf (candidates);
    std::vector<std::uint32_t> framed;

    for (size_t i = 0; i < candidates.size(); ++i)
    {
        if (processIds.contains (owners[i]))
            return true;

        for (auto child : native->childrenOf (candidates[i]))
            if (candidates.size() + framed.size() < maxWindowsLooked)
                framed.push_back (child);
    }

    for (auto owner : native->ownersOf (native->shown (framed)))
        if (processIds.contains (owner))
            return true;

    return false;
}

} // namespace telvor::detail
