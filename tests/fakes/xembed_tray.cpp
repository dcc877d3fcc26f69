// A minimal XEmbed system tray, standing in for an older desktop's tray in end-to-end tests: it
// owns the tray selection of the first screen, docks every icon that asks into a window of its
// own at the top-left corner, and prints each docked icon's window id on a line of its own.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// This value and the next are fixed by the system tray and XEmbed protocols, so they must match
// what docking clients send and expect.
constexpr std::uint32_t REQUEST_DOCK = 0;
constexpr std::uint32_t XEMBED_EMBEDDED_NOTIFY = 0;
constexpr std::uint16_t ICON_SIZE = 24;

// Waits for a round trip to the server. The 0 means "create the atom if it does not exist", so
// XCB_ATOM_NONE comes back only when the request itself failed. The reply is allocated with
// malloc, hence std::free as its deleter.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Holds at most five values, the size of data32, and nothing here checks that; values not given
// stay zero. The request is only queued, so the caller has to flush.
void client_message(xcb_connection_t* c, xcb_window_t to, xcb_atom_t type, std::uint32_t mask,
                    std::initializer_list<std::uint32_t> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = to;
    event.type = type;
    std::size_t i = 0;
    for (const auto d : data) event.data.data32[i++] = d;
    xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&event));
}

}  // namespace

int main() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        std::fputs("no display\n", stderr);
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The iterator starts at screen 0, so it takes screen_number steps to reach the screen the
    // display name chose.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    const xcb_atom_t opcode = atom(c, "_NET_SYSTEM_TRAY_OPCODE");
    const xcb_atom_t manager = atom(c, "MANAGER");
    const xcb_atom_t xembed = atom(c, "_XEMBED");
    const xcb_atom_t orientation = atom(c, "_NET_SYSTEM_TRAY_ORIENTATION");
    const xcb_atom_t visual = atom(c, "_NET_SYSTEM_TRAY_VISUAL");

    const xcb_window_t tray = xcb_generate_id(c);
    // The values must stand in the order of the mask bits: background, override-redirect, events.
    // Override-redirect keeps a window manager from moving or framing the tray. The window is 8 *
    // 24 = 192 pixels wide, so a ninth icon would sit at x = 192, outside the visible part.
    const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, tray, screen->root, 0, 0, 8 * ICON_SIZE, ICON_SIZE, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const std::uint32_t horizontal = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, orientation, XCB_ATOM_CARDINAL, 32, 1, &horizontal);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, visual, XCB_ATOM_VISUALID, 32, 1, &screen->root_visual);
    xcb_map_window(c, tray);
    // Ownership is taken after the properties are set, so a client that finds the owner can
    // already read them. The MANAGER message then tells clients that were waiting for a tray.
    xcb_set_selection_owner(c, tray, selection, XCB_CURRENT_TIME);
    client_message(c, screen->root, manager, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   {XCB_CURRENT_TIME, selection, tray, 0, 0});
    xcb_flush(c);
    std::puts("ready");
    // Output to a pipe is buffered in blocks, so without this flush a waiting reader would not see
    // the line.
    std::fflush(stdout);

    std::int16_t next_x = 0;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        // Events sent by another client carry the top bit in response_type; the mask removes it,
        // or dock requests would not be recognised.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            // A tray message carries the time in data32[0], the opcode in data32[1] and the icon
            // window in data32[2].
            if (message->type == opcode && message->data.data32[1] == REQUEST_DOCK) {
                const xcb_window_t icon = message->data.data32[2];
                xcb_reparent_window(c, icon, tray, next_x, 0);
                const std::uint32_t size[] = {ICON_SIZE, ICON_SIZE};
                xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                xcb_map_window(c, icon);
                client_message(c, icon, xembed, XCB_EVENT_MASK_NO_EVENT,
                               {XCB_CURRENT_TIME, XEMBED_EMBEDDED_NOTIFY, 0, tray, 0});
                xcb_flush(c);
                // Icons land at 0, 24, 48 and so on; the place of an icon that goes away is not
                // reused.
                next_x = static_cast<std::int16_t>(next_x + ICON_SIZE);
                std::printf("%u\n", icon);
                std::fflush(stdout);
            }
        }
        std::free(event);
    }
    return 0;
}
