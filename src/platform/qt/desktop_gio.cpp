// Opening, revealing and system notifications through GIO and the session bus. Kept free of Qt
// headers: GLib's names clash with Qt's keywords.
#include <gio/gio.h>

#include <memory>

#include "platform/shell.h"

namespace molarix::shell {
namespace {

constexpr int DBUS_TIMEOUT_MS = 5000;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

std::string error_text(GError* error, const char* fallback) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return owned && owned->message ? owned->message : fallback;
}

std::string to_uri(const std::string& path_or_url) {
    if (path_or_url.find("://") != std::string::npos || path_or_url.starts_with("mailto:") ||
        path_or_url.starts_with("tel:"))
        return path_or_url;
    GFile* file = g_file_new_for_path(path_or_url.c_str());
    char* uri = g_file_get_uri(file);
    std::string result = uri ? uri : path_or_url;
    g_free(uri);
    g_object_unref(file);
    return result;
}

}  // namespace

std::expected<void, std::string> open_with_default(const std::string& path_or_url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(to_uri(path_or_url).c_str(), nullptr, &error))
        return std::unexpected(error_text(error, "no application can open this address"));
    return {};
}

namespace {

// Asks the desktop's file manager over the session bus to show the file selected.
std::expected<void, std::string> show_in_file_manager(const std::string& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected(error_text(error, "no session bus"));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", to_uri(path).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected(error_text(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const std::string& path) {
    if (show_in_file_manager(path)) return {};
    // Many desktops have no file manager on the bus: the folder opened is the next best thing.
    GFile* file = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(file);
    char* folder = parent ? g_file_get_path(parent) : nullptr;
    const std::string folder_path = folder ? folder : path;
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return open_with_default(folder_path);
}

void notify(const std::string& title, const std::string& body) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Sent without waiting for the answer: a missing notification server must not hold anyone.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "Molarix", 0u, "", title.c_str(), body.c_str(), nullptr,
                                         nullptr, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, DBUS_TIMEOUT_MS, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace molarix::shell
