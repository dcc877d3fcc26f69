#include "files/downloads.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <glib.h>

#include "files/folders.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

namespace molarix::files {
namespace {

// Whole Base64 groups, so that every piece but the last decodes on its own: 256 KiB of bytes.
// Between pieces the writer looks whether the program is ending.
constexpr std::size_t DECODE_PIECE = 4 * (1u << 16);

// The paths saved in this run; compared as paths, component by component.
struct SavedPaths {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

SavedPaths& saved() {
    static SavedPaths s;
    return s;
}

struct Request {
    std::string window;
    std::string clean;
    std::string data;
    std::size_t size = 0;
    std::function<void(Saved)> answered;
};

// The windows that have a save dialog open, each with the saves waiting behind it.
struct Dialogs {
    std::mutex mutex;
    std::map<std::string, std::deque<std::shared_ptr<Request>>> open;
};

Dialogs& dialogs() {
    static Dialogs d;
    return d;
}

Saved write(Request& request, const std::filesystem::path& path) {
    remember_folders_of(path);
    const std::string_view text(request.data);
    const file_io::Producer decode = [text](const file_io::Sink& sink) -> std::expected<void, std::error_code> {
        for (std::size_t at = 0; at < text.size(); at += DECODE_PIECE) {
            // A write cut by the end of the program leaves no temporary file behind.
            if (lifetime::ending()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            const auto bytes = base64::decode(text.substr(at, DECODE_PIECE));
            if (!bytes) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
            if (auto written = sink(*bytes); !written) return written;
        }
        return {};
    };
    // 0666 so that the umask decides the mode of a new file, as for any file the user saves.
    if (auto written = file_io::replace_streamed(path, decode, 0666); !written) {
        log::warn("save_download write failed: {}", written.error().message());
        return std::unexpected("write_failed");
    }
    log::info("save_download: {} bytes", request.size);
    {
        auto& s = saved();
        std::lock_guard lock(s.mutex);
        s.paths.insert(path);
    }
    return std::optional<std::string>{utf8::lossy(path.string())};
}

void show(std::shared_ptr<Request> request);

void next_dialog(const std::string& window) {
    std::shared_ptr<Request> next;
    {
        auto& d = dialogs();
        std::lock_guard lock(d.mutex);
        const auto it = d.open.find(window);
        if (it == d.open.end()) return;
        if (it->second.empty()) {
            d.open.erase(it);
        } else {
            next = std::move(it->second.front());
            it->second.pop_front();
        }
    }
    if (next) show(std::move(next));
}

void show(std::shared_ptr<Request> request) {
    const std::string clean = request->clean;
    const std::string window = request->window;
    shell::save_dialog(window, clean, downloads_folder(), filters_for(clean),
                       [request = std::move(request), window](std::optional<std::string> chosen) {
                           if (!chosen) {
                               request->answered(std::optional<std::string>{});
                           } else {
                               // The bytes are written on the pool, never on the thread that
                               // shows the dialogs.
                               tasks::spawn([request, path = std::move(*chosen)] {
                                   request->answered(write(*request, path));
                               });
                           }
                           next_dialog(window);
                       });
}

}  // namespace

std::optional<std::string> guard(const shell::Caller& caller) {
    if (caller.label == "main") return std::nullopt;
    return "Forbidden caller";
}

std::string downloads_folder() {
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder ? folder : "";
}

void save_download(const std::string& window, std::string_view name, std::string data,
                   std::function<void(Saved)> answered) {
    // Checking the whole text needs no memory; the bytes are decoded only once a place is chosen,
    // piece by piece straight into the file, so a large download is never held twice.
    const auto size = base64::decoded_size(data);
    if (!size) return answered(std::unexpected("Invalid data"));
    if (*size > MAX_DOWNLOAD) return answered(std::unexpected("File too large"));

    auto request = std::make_shared<Request>(
        Request{.window = window, .clean = clean_name(name), .data = std::move(data), .size = *size,
                .answered = std::move(answered)});
    enum { Show, Wait, Refuse } turn = Show;
    {
        auto& d = dialogs();
        std::lock_guard lock(d.mutex);
        if (const auto it = d.open.find(window); it == d.open.end()) {
            d.open[window];
        } else if (it->second.size() < MAX_WAITING_SAVES) {
            it->second.push_back(request);
            turn = Wait;
        } else {
            turn = Refuse;
        }
    }
    if (turn == Show) show(std::move(request));
    if (turn == Refuse) request->answered(std::unexpected("Too many saves waiting"));
}

std::expected<std::filesystem::path, std::string> known(std::string_view path) {
    const std::filesystem::path wanted(path);
    auto& s = saved();
    std::lock_guard lock(s.mutex);
    const auto it = s.paths.find(wanted);
    if (it == s.paths.end()) return std::unexpected("Unknown file");
    return *it;
}

std::expected<void, std::string> open_saved_file(std::string_view path) {
    const auto file = known(path);
    if (!file) return std::unexpected(file.error());
    return shell::open_with_default(file->string());
}

std::expected<void, std::string> reveal_saved_file(std::string_view path) {
    const auto file = known(path);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(std::filesystem::absolute(*file, ec), ec);
    if (ec) return std::unexpected(ec.message());
    return shell::reveal_in_file_manager(resolved.string());
}

}  // namespace molarix::files
