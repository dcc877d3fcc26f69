#include "lib/clearing.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "credentials/logins.h"
#include "lib/diagnostics.h"
#include "lib/user_paths.h"
#include "lib/windows.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

// Binary megabytes: 1,572,864 bytes are shown to the user as 1.5.
constexpr double MIB = 1024.0 * 1024.0;

// The other platform's web view keeps these under WebView2/EBWebView.
constexpr std::string_view WEBVIEW2_CACHES[] = {
    "Default/Cache",
    "Default/Code Cache",
    "Default/GPUCache",
    "Default/Service Worker/CacheStorage",
    "Default/Service Worker/ScriptCache",
    "GrShaderCache",
    "GraphiteDawnCache",
    "ShaderCache",
};

// Real folders only: a link is never entered, so nothing outside the store is deleted.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error-code overloads keep a missing or unreadable folder from throwing; the list is then
    // simply empty.
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    return out;
}

// Whether reaching `path` from `base` passes through a link (the last component aside, which
// remove_path handles itself).
bool through_link(const fs::path& base, const fs::path& path) {
    fs::path at = base;
    // Compares names without touching the disk. A path outside `base` comes out empty or starting
    // with "..", and is reported as a link so that the caller leaves it alone.
    const fs::path relative = path.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return true;
    // For base /home/u and path /home/u/Library/WebKit/x this checks /home/u/Library and
    // /home/u/Library/WebKit, but neither the base nor x. A component that does not exist is no
    // link, so a missing path gives false.
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        at /= *part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

std::uint64_t remove_below(const fs::path& base, const fs::path& path) {
    return through_link(base, path) ? 0 : remove_path(path);
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn("clearing: {} not deleted: {}", path.string(), ec.message());
}

std::uint64_t clear_caches(const fs::path& data_dir, const std::optional<fs::path>& home, const WebKitStore& store) {
    std::uint64_t freed = 0;
    const fs::path webview2 = data_dir / "WebView2" / "EBWebView";
    for (const std::string_view relative : WEBVIEW2_CACHES) {
        const fs::path folder = webview2 / relative;
        // Measured from the data folder, so a link in place of WebView2 or EBWebView also rules
        // the cache out.
        if (through_link(data_dir, folder)) continue;
        // A link in a cache's place goes; what it points to is neither deleted nor counted.
        if (std::error_code ec; fs::is_symlink(fs::symlink_status(folder, ec))) {
            fs::remove(folder, ec);
            continue;
        }
        const auto before = dir_size(folder);
        remove_tree(folder);
        const auto after = dir_size(folder);
        // The size is taken again because remove_tree hides failures: 5 MB before and 1 MB left
        // adds 4 MB. If the folder grew meanwhile, 0 is added, as the unsigned difference would
        // wrap.
        freed += before > after ? before - after : 0;
    }
    if (home)
        for (const auto& folder : store.cache) freed += remove_below(*home, folder);
    return freed;
}

void reset_everything(const fs::path& data_dir, const std::optional<fs::path>& home, const WebKitStore& store) {
    remove_tree(data_dir / "WebView2");
    if (home)
        for (const auto& path : store.data) (void)remove_below(*home, path);
    std::error_code ec;
    fs::remove(data_dir / "settings.json", ec);
    if (ec) log::warn("clearing: the settings not deleted: {}", ec.message());
    credentials::forget_all();
}

// Exactly "full" after trimming resets; anything else, "cache" included, clears the caches.
bool says_full(const std::u32string& text) {
    std::u32string_view v(text);
    while (!v.empty() && utf8::is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && utf8::is_space(v.back())) v.remove_suffix(1);
    return v == U"full";
}

std::size_t trailing_line_feeds(std::string_view text) {
    const auto last = text.find_last_not_of('\n');
    return last == std::string_view::npos ? text.size() : text.size() - last - 1;
}

}  // namespace

WebKitStore webkit_store_at(const std::optional<fs::path>& home, const std::vector<std::string>& names) {
    WebKitStore store;
    if (!home) return store;
    const fs::path library = *home / "Library";
    for (const auto& name : names) {
        const fs::path website_data = library / "WebKit" / name / "WebsiteData";
        store.cache.push_back(library / "Caches" / name / "WebKit");
        store.cache.push_back(website_data / "CacheStorage");
        // The two folder levels below Default have names known only from the disk, so they are
        // listed: Default/<a>/<b>/CacheStorage. The other entries are added unchecked, since
        // remove_path gives 0 for a path that does not exist.
        for (const auto& a : subfolders(website_data / "Default"))
            for (const auto& b : subfolders(a)) store.cache.push_back(b / "CacheStorage");
        store.data.push_back(library / "Caches" / name);
        store.data.push_back(library / "WebKit" / name);
        store.data.push_back(library / "HTTPStorages" / name);
        store.data.push_back(library / "HTTPStorages" / fmt::format("{}.binarycookies", name));
    }
    return store;
}

std::vector<std::string> webkit_app_names(std::string_view identifier, const std::optional<fs::path>& executable) {
    std::vector<std::string> names{std::string(identifier)};
    if (executable && !executable->filename().empty() && executable->filename() != identifier)
        names.push_back(executable->filename().string());
    return names;
}

std::uint64_t remove_path(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return 0;
    if (fs::is_symlink(status)) {
        fs::remove(path, ec);
        return 0;
    }
    const bool folder = fs::is_directory(status);
    std::uint64_t before = 0;
    if (folder) {
        before = dir_size(path);
    } else if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) {
        before = static_cast<std::uint64_t>(st.st_size);
    }
    if (folder) remove_tree(path);
    else if (fs::remove(path, ec); ec) log::warn("clearing: {} not deleted: {}", path.string(), ec.message());

    const auto now = fs::symlink_status(path, ec);
    if (ec || !fs::exists(now)) return before;
    if (fs::is_directory(now)) {
        const auto left = dir_size(path);
        return before > left ? before - left : 0;
    }
    return 0;
}

std::string cache_cleared_message(std::uint64_t freed_bytes) {
    return fmt::format("Кэш очищен: {:.1f} МБ. Вход и сохранённые пароли сохранены.",
                       static_cast<double>(freed_bytes) / MIB);
}

std::optional<std::string> run_pending_clear(const fs::path& data_dir, std::chrono::milliseconds settle) {
    const auto home = home_dir();
    const WebKitStore store = webkit_store_at(home, webkit_app_names(IDENTIFIER, executable_path()));

    const fs::path marker = data_dir / CLEAR_MARKER;
    const auto bytes = file_io::read(marker);
    if (!bytes) return std::nullopt;
    const auto text = utf8::decode(*bytes);
    if (!text) return std::nullopt;

    // The marker stays until the clearing is done, so that a start ended meanwhile (a logout
    // right after the restart) leaves it to the next one. Each start that takes it up adds a line
    // feed, which the trimmed choice never sees: a clearing that keeps failing is given up.
    const std::size_t attempts = trailing_line_feeds(*bytes);
    if (attempts >= CLEAR_ATTEMPTS) {
        log::error("pending clearing given up after {} attempts", attempts);
        std::error_code ec;
        if (fs::remove(marker, ec); ec) log::error("pending clearing: its marker cannot be removed: {}", ec.message());
        return std::string(CLEARING_GIVEN_UP_MESSAGE);
    }
    if (auto noted = file_io::replace(marker, *bytes + "\n", 0666); !noted) {
        // Its removal at the end would fail the same way, and the clearing would come back at
        // every start.
        log::error("pending clearing not carried out: its marker cannot be rewritten: {}", noted.error().message());
        return clearing_failed_message(noted.error());
    }
    std::this_thread::sleep_for(settle);

    std::string message;
    if (says_full(*text)) {
        reset_everything(data_dir, home, store);
        message = FULL_RESET_MESSAGE;
    } else {
        message = cache_cleared_message(clear_caches(data_dir, home, store));
    }

    std::error_code ec;
    fs::remove(marker, ec);
    if (ec) log::error("clearing done, but its marker cannot be removed: {}", ec.message());
    return message;
}

std::string clearing_failed_message(std::error_code reason) {
    return fmt::format("Очистка не выполнена: {}. Данные приложения остались на месте.", file_io::describe(reason));
}

// The two words are the ones says_full tells apart; change them together.
std::expected<void, std::string> write_clear_marker(const fs::path& data_dir, bool full) {
    // 0666 less the umask, as for any file of the data folder.
    if (auto written = file_io::replace(data_dir / CLEAR_MARKER, full ? "full" : "cache", 0666); !written)
        return std::unexpected(written.error().message());
    return {};
}

shell::WindowSpec cache_confirm_window_spec() { return dialog_window_spec("cache_confirm", "Molarix — Очистить кэш", {500, 280}); }

void open_clear_cache_dialog() { show_or_create(cache_confirm_window_spec()); }

}  // namespace molarix
