/*
 * Finds the user's Desktop through GLib and the running program's own folder through
 * /proc/self/exe; either lookup gives nullopt when it fails.
 */
#include "platform/app_dirs.h"

#include <glib.h>

#include <system_error>

namespace molarix::app_dirs {

std::optional<std::filesystem::path> desktop() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    if (!dir || !*dir) return std::nullopt;
    // GLib owns the string, so it is copied, not freed.
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> resources() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace molarix::app_dirs
