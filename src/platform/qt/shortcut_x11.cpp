// Global shortcuts as passive key grabs on the X11 root window, taken on the toolkit's own xcb
// connection: the grabbed key events then arrive through its native event filter. Without X11
// (Wayland) there is no way to take such a grab.
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include "platform/qt/runtime.h"

namespace molarix::shell {
namespace {

constexpr xcb_keysym_t KEYSYM_F10 = 0xffc7;
// The modifiers a shortcut is told apart by; Caps Lock and Num Lock are not among them.
constexpr std::uint16_t RELEVANT = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// A passive grab matches the modifier state exactly, so with Caps Lock or Num Lock on a single
// grab would never fire. Each shortcut is therefore grabbed once per lock combination: Ctrl (4)
// becomes 4, 6, 20 and 22.
constexpr std::uint16_t IGNORED[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

struct Grab {
    Shortcut shortcut;
    xcb_keycode_t keycode = 0;
    // Holds RELEVANT bits only, never the lock bits, so the event filter can compare it directly
    // with a masked state.
    std::uint16_t modifiers = 0;
};

std::uint16_t modifiers_of(const Shortcut& s) {
    return (s.shift ? XCB_MOD_MASK_SHIFT : 0) | (s.ctrl ? XCB_MOD_MASK_CONTROL : 0) | (s.alt ? XCB_MOD_MASK_1 : 0) |
           (s.super ? XCB_MOD_MASK_4 : 0);
}

class KeyGrabs : public QAbstractNativeEventFilter {
public:
    std::vector<Grab> grabs;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent through SendEvent; left in, it would keep such an event
        // from matching either key kind.
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
        // Press and release events share one layout, so this cast serves both.
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        for (const Grab& g : grabs) {
            // With Num Lock on, Ctrl+F10 arrives with state 20; masking with RELEVANT leaves 4,
            // which equals the stored modifiers.
            if (key->detail != g.keycode || (key->state & RELEVANT) != g.modifiers) continue;
            Shortcut pressed = g.shortcut;
            pressed.pressed = kind == XCB_KEY_PRESS;
            if (qt::runtime().handlers.shortcut) qt::runtime().handlers.shortcut(pressed);
            return true;
        }
        return false;
    }
};

// The first call installs the filter, so qApp must exist by then; later calls return the same
// object, and the filter is installed only once.
KeyGrabs* key_grabs() {
    static KeyGrabs* grabs = [] {
        auto* g = new KeyGrabs;  // lives as long as the application's event loop
        qApp->installNativeEventFilter(g);
        return g;
    }();
    return grabs;
}

std::expected<xcb_keycode_t, std::string> keycode_of(xcb_connection_t* connection, const std::string& key) {
    if (key != "F10") return std::unexpected("unsupported key " + key);
    std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(xcb_key_symbols_alloc(connection),
                                                                                  xcb_key_symbols_free);
    if (!symbols) return std::unexpected(std::string("cannot read the keyboard map"));
    // The list is allocated with malloc and ends with XCB_NO_SYMBOL, so a first entry of that
    // value means no key produces the symbol. Where several keys do, the first is taken.
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(symbols.get(), KEYSYM_F10),
                                                               std::free);
    if (!codes || *codes == XCB_NO_SYMBOL) return std::unexpected("the keyboard has no key " + key);
    return *codes;
}

}  // namespace

std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) {
    // Starts as the failure that stands if the lambda is never run; every path inside it
    // overwrites this value.
    std::expected<void, std::string> result = std::unexpected(std::string("the event loop is not running"));
    qt::run_on_main([&] {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection) {
            result = std::unexpected(std::string("the display is not X11; global shortcuts need an X11 key grab"));
            return;
        }
        const auto keycode = keycode_of(connection, shortcut.key);
        if (!keycode) {
            result = std::unexpected(keycode.error());
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const std::uint16_t modifiers = modifiers_of(shortcut);
        // All grabs go out before the first answer is awaited: one round trip to the server, not one each.
        std::vector<xcb_void_cookie_t> cookies;
        // The asynchronous modes keep keyboard events flowing during a grab; a synchronous one
        // would freeze them until the client allowed them again.
        for (const std::uint16_t extra : IGNORED)
            cookies.push_back(xcb_grab_key_checked(connection, 1, root, modifiers | extra, *keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        // The loop goes on after a refusal so that the outcome of every request is collected; each
        // error returned is the caller's to free.
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                std::free(error);
                refused = true;
            }
        }
        if (refused) {
            // Some of the four grabs may have succeeded, and keeping them would take the key in
            // some lock states only. Ungrabbing a combination this client does not hold has no
            // effect.
            for (const std::uint16_t undo : IGNORED) xcb_ungrab_key(connection, *keycode, root, modifiers | undo);
            // Ungrab requests have no answer to wait for, so without the flush they could sit in
            // the output buffer.
            xcb_flush(connection);
            result = std::unexpected(std::string("another program holds this key combination"));
            return;
        }
        key_grabs()->grabs.push_back({shortcut, *keycode, modifiers});
        result = {};
    });
    return result;
}

}  // namespace molarix::shell
