/*
 * Lists the titles of the visible top-level windows on every X screen, using XCB.
 * visible_window_titles connects and interns the needed atoms once. For each screen it takes the
 * window manager's client list, or the root's children when there is none. It sends every
 * attribute and title request before reading any reply, then keeps windows that are viewable or
 * iconic and have a non-empty title. A broken connection throws through check_connection, while an
 * error for a single window only drops that window.
 */
#include "platform/desktop.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/linux/x11_text.h"

namespace platform {

namespace {

// ICCCM WM_STATE values.
constexpr std::uint32_t ICONIC_STATE = 3;
// Titles longer than this are cut; a keyword is matched well inside it.
constexpr std::uint32_t TITLE_WORDS = 4096;

// Disconnects on every way out of visible_window_titles, including its early return and exceptions
// thrown by check_connection.
struct Connection {
    xcb_connection_t* c;
    ~Connection() { xcb_disconnect(c); }
};

// XCB replies are malloc'd and must be released with free; a null reply stays null, so "if
// (reply)" tests keep working.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// A request whose error comes back with its reply is only that window's failure; a broken
// connection is everyone's.
void check_connection(xcb_connection_t* c) {
    // The library's own names of its errors (xcb.h).
    static constexpr const char* NAMES[] = {"",
                                            "XCB_CONN_ERROR",
                                            "XCB_CONN_CLOSED_EXT_NOTSUPPORTED",
                                            "XCB_CONN_CLOSED_MEM_INSUFFICIENT",
                                            "XCB_CONN_CLOSED_REQ_LEN_EXCEED",
                                            "XCB_CONN_CLOSED_PARSE_ERR",
                                            "XCB_CONN_CLOSED_INVALID_SCREEN",
                                            "XCB_CONN_CLOSED_FDPASSING_FAILED"};
    const int err = xcb_connection_has_error(c);
    if (err == 0) return;
    // NAMES has 8 entries, so only codes 1 to 7 are named: code 2 gives
    // "XCB_CONN_CLOSED_EXT_NOTSUPPORTED", while code 9 gives "error 9".
    const bool named = err > 0 && err < static_cast<int>(std::size(NAMES));
    throw std::runtime_error(std::string("xcb_connection_has_error: ") +
                             (named ? NAMES[err] : "error " + std::to_string(err)));
}

// Because interning uses only_if_exists, an atom the server does not know stays XCB_ATOM_NONE, and
// callers test for that before using it.
struct Atoms {
    xcb_atom_t net_client_list = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t compound_text = XCB_ATOM_NONE;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
};

Atoms intern_atoms(xcb_connection_t* c) {
    static constexpr std::string_view NAMES[] = {"_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING",
                                                 "COMPOUND_TEXT", "WM_STATE"};
    // All five requests go out before any reply is read, so they share one round trip.
    xcb_intern_atom_cookie_t cookies[std::size(NAMES)];
    for (size_t i = 0; i < std::size(NAMES); ++i)
        cookies[i] = xcb_intern_atom(c, /*only_if_exists=*/1,
                                     static_cast<std::uint16_t>(NAMES[i].size()), NAMES[i].data());
    xcb_atom_t found[std::size(NAMES)];
    for (size_t i = 0; i < std::size(NAMES); ++i) {
        // A failed lookup leaves that atom as NONE rather than throwing.
        auto reply = own(xcb_intern_atom_reply(c, cookies[i], nullptr));
        found[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // A dead connection also yields null replies; this check makes that throw instead of looking
    // like missing atoms.
    check_connection(c);
    // The order must match NAMES and the field order of Atoms.
    return {found[0], found[1], found[2], found[3], found[4]};
}

std::vector<xcb_window_t> copy_windows(const xcb_window_t* ids, int count) {
    // A zero or negative count gives an empty vector and skips memcpy, so ids is never read then.
    std::vector<xcb_window_t> out(count > 0 ? static_cast<size_t>(count) : 0);
    if (!out.empty()) std::memcpy(out.data(), ids, out.size() * sizeof(xcb_window_t));
    return out;
}

std::vector<xcb_window_t> window_list(xcb_get_property_reply_t* reply) {
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return {};
    // The value length is in bytes, so 12 bytes give 3 windows.
    return copy_windows(static_cast<const xcb_window_t*>(xcb_get_property_value(reply)),
                        xcb_get_property_value_length(reply) / 4);
}

// The managed clients when a window manager lists them, else the root's children.
std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c, xcb_window_t root,
                                            const Atoms& atoms) {
    if (atoms.net_client_list != XCB_ATOM_NONE) {
        auto list = own(xcb_get_property_reply(
            c,
            xcb_get_property(c, 0, root, atoms.net_client_list, XCB_ATOM_WINDOW, 0, UINT32_MAX / 4),
            nullptr));
        check_connection(c);
        std::vector<xcb_window_t> clients = window_list(list.get());
        // An empty or unusable client list falls through to the root's children.
        if (!clients.empty()) return clients;
    }
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    check_connection(c);
    // A failed tree query gives this screen no windows.
    if (!tree) return {};
    return copy_windows(xcb_query_tree_children(tree.get()),
                        xcb_query_tree_children_length(tree.get()));
}

std::string property_bytes(const xcb_get_property_reply_t* reply) {
    // The accessor takes a non-const reply and only reads it; the bytes are copied by length,
    // since they are not NUL-terminated.
    auto* r = const_cast<xcb_get_property_reply_t*>(reply);
    const auto* data = static_cast<const char*>(xcb_get_property_value(r));
    return std::string(data, static_cast<size_t>(xcb_get_property_value_length(r)));
}

// A sequence of 0 marks a request that was never sent.
struct WindowRequests {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t net_wm_name;
    xcb_get_property_cookie_t wm_name;
    xcb_get_property_cookie_t wm_state;
};

}  // namespace

std::vector<std::string> visible_window_titles() {
    // No DISPLAY, or no server behind it: there is no desktop.
    Connection conn{xcb_connect(nullptr, nullptr)};
    // Returns an empty list rather than throwing, so a missing display is not an error.
    if (xcb_connection_has_error(conn.c)) return {};
    xcb_connection_t* c = conn.c;
    const Atoms atoms = intern_atoms(c);

    std::vector<std::string> titles;
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(c)); roots.rem;
         xcb_screen_next(&roots)) {
        const std::vector<xcb_window_t> windows = top_level_windows(c, roots.data->root, atoms);

        // All requests first, then all replies: one round trip for the whole list.
        std::vector<WindowRequests> requests;
        requests.reserve(windows.size());
        for (xcb_window_t w : windows) {
            WindowRequests r;
            r.attributes = xcb_get_window_attributes(c, w);
            r.net_wm_name = xcb_get_property_cookie_t{0};
            // The request needs both atoms. TITLE_WORDS is in 4-byte units, so a title is cut at
            // 16 KiB.
            if (atoms.net_wm_name != XCB_ATOM_NONE && atoms.utf8_string != XCB_ATOM_NONE)
                r.net_wm_name =
                    xcb_get_property(c, 0, w, atoms.net_wm_name, atoms.utf8_string, 0, TITLE_WORDS);
            // The request uses any type, because WM_NAME may be STRING, UTF8_STRING or
            // COMPOUND_TEXT.
            r.wm_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                         TITLE_WORDS);
            r.wm_state = xcb_get_property_cookie_t{0};
            if (atoms.wm_state != XCB_ATOM_NONE)
                r.wm_state = xcb_get_property(c, 0, w, atoms.wm_state, atoms.wm_state, 0, 1);
            requests.push_back(r);
        }

        // All four replies are taken before the attribute check, so no sent request is left unread
        // when a window is skipped.
        for (const WindowRequests& r : requests) {
            // A window that went away meanwhile answers with an error: it is simply skipped.
            auto attributes = own(xcb_get_window_attributes_reply(c, r.attributes, nullptr));
            auto net_wm_name = own<xcb_get_property_reply_t>(
                r.net_wm_name.sequence ? xcb_get_property_reply(c, r.net_wm_name, nullptr)
                                       : nullptr);
            auto wm_name = own(xcb_get_property_reply(c, r.wm_name, nullptr));
            auto wm_state = own<xcb_get_property_reply_t>(
                r.wm_state.sequence ? xcb_get_property_reply(c, r.wm_state, nullptr) : nullptr);
            if (!attributes) continue;

            // Window managers unmap minimised windows; those count as visible, as on Windows.
            bool iconic = false;
            // The code checks for 32-bit format and at least 4 bytes before reading the first
            // value.
            if (wm_state && wm_state->format == 32 &&
                xcb_get_property_value_length(wm_state.get()) >= 4)
                iconic = *static_cast<const std::uint32_t*>(
                             xcb_get_property_value(wm_state.get())) == ICONIC_STATE;
            // An unmapped window is kept only when its WM_STATE equals ICONIC_STATE.
            if (attributes->map_state != XCB_MAP_STATE_VIEWABLE && !iconic) continue;

            std::string title;
            if (net_wm_name && net_wm_name->type == atoms.utf8_string && net_wm_name->format == 8)
                title = property_bytes(net_wm_name.get());
            if (title.empty() && wm_name && wm_name->format == 8) {
                // The NONE test stops a missing property, whose type is NONE, from matching when
                // UTF8_STRING was never interned; the same holds for COMPOUND_TEXT below.
                if (wm_name->type == atoms.utf8_string && wm_name->type != XCB_ATOM_NONE)
                    title = property_bytes(wm_name.get());
                else if (wm_name->type == XCB_ATOM_STRING ||
                         (wm_name->type == atoms.compound_text && wm_name->type != XCB_ATOM_NONE))
                    title = x11::compound_text_to_utf8(property_bytes(wm_name.get()));
            }
            // A window with no readable title is left out.
            if (!title.empty()) titles.push_back(std::move(title));
        }
        // Checking after each screen turns a connection that broke during the batch into an
        // exception rather than a short list.
        check_connection(c);
    }
    return titles;
}

}  // namespace platform
