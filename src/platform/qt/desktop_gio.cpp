// Opening, revealing and system notifications through GIO and the session bus. Kept free of Qt
// headers: GLib's names clash with Qt's keywords.
#include <gio/gio.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/qt/desktop_bus.h"
#include "platform/shell.h"

namespace molarix::shell {
namespace {

constexpr int DBUS_TIMEOUT_MS = 5000;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// A desktop service's error may carry its own words (UTF-8, as the bus checks), of any length:
// cut on a character's boundary.
constexpr std::size_t MAX_ERROR_BYTES = 300;

std::string error_text(GError* error, const char* fallback) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    if (!owned || !owned->message) return fallback;
    std::string text = owned->message;
    if (text.size() > MAX_ERROR_BYTES) {
        std::size_t end = MAX_ERROR_BYTES;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        text += "…";
    }
    return text;
}

// An address with a scheme of its own ("https:", "tel:", "mailto:"), as opposed to a path.
bool is_address(const std::string& text) { return g_uri_peek_scheme(text.c_str()) != nullptr; }

// A path is taken only when absolute: a relative one would name something in whatever folder the
// program happens to run in.
std::optional<std::string> to_uri(const std::string& path_or_url) {
    if (is_address(path_or_url)) return path_or_url;
    if (!path_or_url.starts_with('/')) return std::nullopt;
    GFile* file = g_file_new_for_path(path_or_url.c_str());
    char* uri = g_file_get_uri(file);
    std::optional<std::string> result;
    if (uri) result = uri;
    g_free(uri);
    g_object_unref(file);
    return result;
}

}  // namespace

std::expected<void, std::string> open_with_default(const std::string& path_or_url) {
    const auto uri = to_uri(path_or_url);
    if (!uri) return std::unexpected(std::string("not a file or an address that can be opened"));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error))
        return std::unexpected(error_text(error, "no application can open this address"));
    return {};
}

namespace {

// Asks the desktop's file manager over the session bus to show the file selected.
std::expected<void, std::string> show_in_file_manager(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(error_text(error, "no session bus"));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(error_text(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::string& path_or_url) {
    // Only a file of this machine has a folder to be shown in. An address is opened as it is,
    // never read as a path: "https://../../etc/ssh/x" would otherwise name a folder relative to
    // the working one, and the answer would tell the page which folders exist.
    if (is_address(path_or_url)) {
        if (std::string_view(g_uri_peek_scheme(path_or_url.c_str())) == "file")
            return std::unexpected(std::string("only a saved file can be revealed"));
        return open_with_default(path_or_url);
    }
    const auto uri = to_uri(path_or_url);
    if (!uri) return std::unexpected(std::string("only a saved file can be revealed"));
    if (show_in_file_manager(*uri)) return {};
    // Many desktops have no file manager on the bus: the folder opened is the next best thing.
    GFile* file = g_file_new_for_path(path_or_url.c_str());
    GFile* parent = g_file_get_parent(file);
    char* folder = parent ? g_file_get_path(parent) : nullptr;
    const std::string folder_path = folder ? folder : path_or_url;
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return open_with_default(folder_path);
}

namespace {

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";

// One session bus connection held for the life of the process: a message sent on a connection
// that is let go at once may never leave when nothing else in the process holds the bus.
GDBusConnection* session_bus() {
    static GDBusConnection* bus = [] {
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
        return c;
    }();
    return bus;
}

// The server's id of the last notice of each tag, so that the next one replaces it.
std::mutex TAGS_MUTEX;
std::map<std::string, guint32> TAGS;

struct Sent {
    std::string tag;
    Shown shown;
};

// Only the server's answer, with the notice's id, says that it was shown.
void notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        const std::string why = error_text(error, "no answer");
        log::warn("notification not shown: {}", log::printable(why));
        if (sent->shown) sent->shown(std::unexpected("notification not shown: " + why));
        return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (!sent->tag.empty()) {
        std::lock_guard lock(TAGS_MUTEX);
        TAGS[sent->tag] = id;
    }
    if (sent->shown) sent->shown({});
}

}  // namespace

void notify(const std::string& title, const std::string& body) {
    Notice notice;
    notice.title = title;
    notice.body = body;
    notify(notice);
}

void notify(const Notice& notice) { notify(notice, nullptr); }

void notify(const Notice& notice, Shown shown) {
    GDBusConnection* bus = session_bus();
    if (!bus) {
        if (shown) shown(std::unexpected(std::string("notification not shown: no session bus")));
        return;
    }
    guint32 replaces = 0;
    if (!notice.tag.empty()) {
        std::lock_guard lock(TAGS_MUTEX);
        if (const auto it = TAGS.find(notice.tag); it != TAGS.end()) replaces = it->second;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!notice.image.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(notice.image.c_str()));
    if (notice.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (notice.require_interaction) g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
    // The answer comes back on the main context; a missing server must not hold anyone.
    g_dbus_connection_call(bus, NOTIFICATIONS, "/org/freedesktop/Notifications", NOTIFICATIONS, "Notify",
                           g_variant_new("(susssasa{sv}i)", "Molarix", replaces, notice.icon.c_str(),
                                         notice.title.c_str(), notice.body.c_str(), nullptr, &hints,
                                         notice.require_interaction ? 0 : -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, notified,
                           new Sent{notice.tag, std::move(shown)});
    g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
}

std::string notification_permission() {
    GDBusConnection* bus = session_bus();
    if (!bus) return "default";
    auto ask = [bus](const char* method, GVariant* args, const char* type) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS,
                                           nullptr, nullptr);
    };
    bool present = false;
    if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", NOTIFICATIONS), "(b)")) {
        gboolean has = FALSE;
        g_variant_get(owner, "(b)", &has);
        g_variant_unref(owner);
        present = has;
    } else {
        return "default";
    }
    if (!present) {
        if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
            GVariantIter* it = nullptr;
            g_variant_get(names, "(as)", &it);
            const char* name = nullptr;
            while (g_variant_iter_next(it, "&s", &name)) present = present || std::string_view(name) == NOTIFICATIONS;
            g_variant_iter_free(it);
            g_variant_unref(names);
        }
    }
    // The desktop lets every program show notifications while a notification server runs.
    return present ? "granted" : "denied";
}

namespace qt {

// The toolkit asks the watcher the same property, with the bus's own 25 s time-out, on the UI
// thread when its tray icon is made.
TrayHost probe_tray_host(std::chrono::milliseconds bound) {
    GDBusConnection* bus = session_bus();
    if (!bus) return TrayHost::Absent;
    constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(bound.count()), nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return TrayHost::Answers;
    }
    std::unique_ptr<GError, ErrorFree> owned(error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return TrayHost::Silent;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return TrayHost::Absent;
    return TrayHost::Answers;  // an error answer is an answer: the watcher is alive
}

}  // namespace qt

}  // namespace molarix::shell
