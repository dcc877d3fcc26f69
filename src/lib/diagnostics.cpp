#include "lib/diagnostics.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/update_service.h"
#include "lib/windows.h"
#include "platform/file_io.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/origin.h"
#include "platform/utf8.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty is returned as empty; the fallback serves one that is unset
    // or not valid UTF-8.
    if (!value || !utf8::valid(value)) return fallback;
    return value;
}

std::int64_t epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 rather than a negative time.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string utc_text(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds(seconds)};
    // Splits off whole days, then reads the rest as a time of day: 90061 seconds are one day and
    // 3661 seconds, so "1970-01-02 01:01:01 UTC".
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only a carriage return that stands before a newline is dropped: "a\r\nb" gives "a" and
        // "b". A newline at the very end adds no empty last line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string machine_id_short() {
    // With neither variable set the text is "unknown-u". The id goes to the server with each code
    // and into the support code, so changing the text, its separator or the constants below
    // changes both.
    const std::string text = env_or("COMPUTERNAME", "unknown") + "-" + env_or("USERNAME", "u");
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would make the id
        // depend on whether char is signed. The multiplication wraps at 64 bits by design of
        // unsigned arithmetic.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

shell::WindowSpec password_window_spec() { return dialog_window_spec("password", "Molarix — Код диагностики", {420, 260}); }

shell::WindowSpec diagnostics_window_spec() { return page_window_spec("diagnostics", "Molarix — Диагностика", {720, 580}); }

void register_diagnostics_hotkey() {
    const auto registered = shell::register_shortcut({.super = true, .shift = true, .key = "F10"});
    // A shortcut that cannot be registered is only logged, and the program goes on without it.
    if (!registered) log::warn("Diagnostics shortcut Super+Shift+F10 not registered: {}", registered.error());
}

void open_password_window() { show_or_create(password_window_spec()); }
void open_diagnostics_window() { show_or_create(diagnostics_window_spec()); }

// Has three outcomes: true for an accepted code, false for a refused one, and an error text when
// there is no verdict. The caller counts only false as a failed attempt.
std::expected<bool, std::string> redeem_diagnostics_code(const std::string& api_url, const std::string& digits) {
    http::Request request;
    request.url = api_url;
    request.query = {{"action", "desktop_access_redeem"}};
    request.timeout = REDEEM_TIMEOUT;
    // Keys in alphabetical order, as the unordered JSON writes them.
    http::json_body(request, nlohmann::json{{"code", digits}, {"machine", machine_id_short()}, {"purpose", "diagnostics"}});
    const auto answer = http::send(request);
    if (!answer) return std::unexpected(std::string("Нет связи с сервером — диагностика недоступна"));
    switch (answer->status) {
        case 200: {
            const auto body = answer->json();
            // Status 200 is not enough: the body must be an object whose "ok" is exactly true.
            // Otherwise the code counts as refused.
            return body && body->is_object() && body->contains("ok") && (*body)["ok"] == true;
        }
        case 400:
        case 403: return false;
        case 429: return std::unexpected(std::string("Слишком много попыток — подождите 15 минут"));
        default: return std::unexpected(fmt::format("Сервер ответил {} — диагностика недоступна", answer->status));
    }
}

std::expected<bool, std::string> diagnostics_unlock(AppState& state, std::string_view code, const std::string& api_url,
                                                    std::chrono::steady_clock::time_point now) {
    // Separators are dropped, so "1234-5678" and "12 34 56 78" both become "12345678".
    std::string digits;
    for (const char c : code)
        if (c >= '0' && c <= '9') digits.push_back(c);
    // Returns before the server is asked, so a mistyped length does not count as a failure.
    if (digits.size() != 8) return std::unexpected(std::string("Код — 8 цифр из Developer Mode"));

    auto& desktop = state.desktop;
    // The first three refusals bring no wait; from then on each attempt must come at least
    // UNLOCK_WAIT after the latest one.
    if (desktop.unlock_failures.load() > 2) {
        std::optional<std::chrono::steady_clock::time_point> failed_at;
        {
            // The time is copied under the lock, which is released again before the slow request
            // to the server.
            std::lock_guard lock(desktop.unlock_failed_at.mutex);
            failed_at = desktop.unlock_failed_at.value;
        }
        if (failed_at) {
            // Whole seconds passed are rounded down, so the remaining time is rounded up: with a
            // wait of 60 seconds and 12.9 passed, the user reads 48. The number shown is at least
            // 1.
            const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - *failed_at);
            if (passed < UNLOCK_WAIT)
                return std::unexpected(
                    fmt::format("Подождите {} сек перед следующей попыткой", (UNLOCK_WAIT - passed).count()));
        }
    }

    const auto verdict = redeem_diagnostics_code(api_url, digits);
    // Without a verdict neither the count nor the time changes, so a lost connection brings no
    // wait.
    if (!verdict) return verdict;
    log::info("Диагностика: код {}", *verdict ? "принят" : "отклонён");
    if (*verdict) {
        // Success clears both the count and the time, giving the next unlock its three free
        // attempts again.
        desktop.unlock_failures.store(0);
        {
            std::lock_guard lock(desktop.unlock_failed_at.mutex);
            desktop.unlock_failed_at.value.reset();
        }
        if (shell::window_exists("password")) (void)shell::close_window("password");
        // The delay runs on its own thread so that the answer is not held up. The lambda captures
        // nothing, so it does not depend on `state` or the arguments still existing.
        std::thread([] {
            std::this_thread::sleep_for(DIAGNOSTICS_OPEN_DELAY);
            open_diagnostics_window();
        }).detach();
        return true;
    }
    desktop.unlock_failures.fetch_add(1);
    std::lock_guard lock(desktop.unlock_failed_at.mutex);
    // The wait counts from the `now` passed in, not from the moment the server answered.
    desktop.unlock_failed_at.value = now;
    return false;
}

// Adds up file lengths, not disk blocks. A missing folder gives 0, which clear_caches relies on
// when it measures again after deleting.
std::uint64_t dir_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> pending{folder};
    // A list of folders still to walk instead of recursion: no depth can exhaust the stack.
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            // lstat describes a link itself, so links found inside are counted at their own size
            // and not followed, which also rules out endless loops. Entries that cannot be
            // examined are skipped.
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) pending.push_back(it->path());
            else total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

std::vector<std::string> read_log_tail(const fs::path& logs, std::size_t lines) {
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    std::error_code ec;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->path().extension() != ".log") continue;
        const auto time = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec) continue;
        // The newest file by modification time wins; with equal times the one met first stays.
        if (!newest || time > newest_time) {
            newest = it->path();
            newest_time = time;
        }
    }
    if (!newest) return {};
    const auto text = file_io::read(*newest);
    // A log that cannot be read or is not valid UTF-8 gives an empty tail, as JSON text has to be
    // UTF-8.
    if (!text || !utf8::valid(*text)) return {};
    auto all = split_lines(*text);
    // Keeps the last lines in their order: of 500 with a limit of 200, the first 300 go. The size
    // test keeps the subtraction from reaching before the beginning.
    if (all.size() > lines) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(lines));
    return all;
}

shell::Json get_diagnostics(AppState& state, const fs::path& data_dir) {
    const fs::path logs = data_dir / "logs";
    std::string main_url;
    bool main_visible = false;
    // Without a main window the report still comes out, with an empty address and "not visible".
    if (shell::window_exists("main")) {
        main_url = shell::window_url("main").value_or("");
        main_visible = shell::window_visible("main").value_or(false);
    }
    const bool notifications = state.desktop.notifications_enabled.load();
    const bool bridge = state.desktop.bridge_running.load();
    const bool mobile = state.desktop.mobile_mode.load();
    // This runs as a task already: the walks and the reachability test are bounded and off the
    // main thread.
    const std::uint64_t cache_bytes = dir_size(data_dir);
    // The logs folder lies inside the data folder, so its bytes are already part of cache_bytes;
    // the two sizes must not be added.
    const std::uint64_t log_bytes = dir_size(logs);
    auto tail = read_log_tail(logs, LOG_TAIL_LINES);
    const bool online = check_network_online(state.crm_origin);
    // Cuts the platform prefix by length without comparing it: "linux-x86_64" becomes "x86_64".
    // The name must be at least as long as the prefix, or substr throws.
    const std::string arch = updates::platform_name().substr(std::string_view("linux-").size());
    return {
        {"version", state.context.version},
        {"os", "linux"},
        {"os_arch", arch},
        {"cache_dir", data_dir.string()},
        {"cache_size_mb", static_cast<double>(cache_bytes) / 1'048'576.0},
        {"log_dir", logs.string()},
        {"log_size_mb", static_cast<double>(log_bytes) / 1'048'576.0},
        {"notifications_enabled", notifications},
        {"bridge_running", bridge},
        {"mobile_mode", mobile},
        {"user_agent", USER_AGENT},
        {"shell_version", shell::shell_version()},
        {"main_url", main_url},
        {"main_visible", main_visible},
        {"log_tail", tail},
        {"network_online", online},
    };
}

bool open_main_devtools() {
    if (shell::window_exists("main")) {
        (void)shell::show_window("main");
        (void)shell::focus_window("main");
    }
    return false;
}

std::expected<void, std::string> open_folder(const fs::path& folder) {
    auto opened = shell::open_with_default(folder.string());
    if (!opened) log::warn("cannot open the folder {}: {}", folder.string(), opened.error());
    return opened;
}

std::expected<void, std::string> open_log_folder(const fs::path& data_dir) {
    const fs::path logs = data_dir / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    return open_folder(logs);
}

shell::Json SupportSnapshot::to_json() const {
    return {{"code", code}, {"created_at", created_at}, {"machine_id", machine_id}};
}

SupportSnapshot support_snapshot(std::int64_t code_time, std::int64_t created_time, const std::string& machine_id) {
    std::uint64_t h = 0;
    // Mixes the id into the time, so two machines asking in the same second usually get different
    // codes. For the id "ab" the hash is 97 * 31 + 98 = 3105.
    for (const char c : machine_id) h = h * 31 + static_cast<unsigned char>(c);
    const std::uint64_t v = (static_cast<std::uint64_t>(code_time) ^ h) % 1'000'000;
    // The remainder is below 1,000,000 and fits two padded groups of three: with code_time 0 and
    // the id "ab", 3105 becomes "003-105".
    return {fmt::format("{:03}-{:03}", v / 1000, v % 1000), utc_text(created_time), machine_id};
}

std::string support_file_text(const SupportSnapshot& s) {
    return fmt::format("Support code: {}\nCreated: {}\nMachine: {}\nVersion: {}\n", s.code, s.created_at, s.machine_id,
                       VERSION);
}

SupportSnapshot generate_support_code(const fs::path& data_dir) {
    const std::int64_t code_time = epoch_seconds();
    const std::string machine = machine_id_short();
    const auto snapshot = support_snapshot(code_time, epoch_seconds(), machine);
    const fs::path folder = data_dir / "snapshots";
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)file_io::replace(folder / (snapshot.code + ".txt"), support_file_text(snapshot), 0666);
    // The snapshot is returned even when the file could not be written, so the user still gets a
    // code.
    return snapshot;
}

}  // namespace molarix
