#include "platform/desktop_entry.h"

#include <gio/gdesktopappinfo.h>

namespace molarix::desktop_entry {

bool launchable(const std::filesystem::path& file) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (info == nullptr) return false;
    const bool hidden = g_desktop_app_info_get_is_hidden(info);  // "Hidden=true": deleted, as far as the session goes
    g_object_unref(info);
    return !hidden;
}

}  // namespace molarix::desktop_entry
