/*
 * Writes log lines to standard output and, once init has opened a file, appends them there as
 * well. The state sits in one sink; the public calls that use it hold its mutex, and the helpers
 * that take a Sink rely on that. write keeps a running size and, before a line would take the file
 * past the limit, has it renamed with a time stamp and a new one opened.
 */
#include "platform/log.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/local_time.h"

namespace molarix::log {
namespace {

struct Sink {
    std::mutex mutex;
    std::filesystem::path folder;
    std::string name;
    std::ofstream file;
    std::uintmax_t size = 0;
};

Sink& sink() {
    static Sink* s = new Sink;  // never destroyed: any thread may log until the process is gone
    return *s;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::filesystem::path file_path(const Sink& s) { return s.folder / (s.name + ".log"); }

void open_file(Sink& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.folder, ec);
    s.file.open(file_path(s), std::ios::app | std::ios::binary);
    // The file is opened for appending, so what it already holds has to count towards the limit.
    s.size = std::filesystem::file_size(file_path(s), ec);
    if (ec) s.size = 0;
}

// Rolled-over files keep the ".log" ending so the diagnostics and pruning see them; they are never
// deleted here.
void roll_over(Sink& s) {
    s.file.close();
    const std::string stamp = local_time::format(local_time::Clock::now(), "%Y-%m-%d_%H-%M-%S");
    std::error_code ec;
    // Two rolls within the same second get the same stamp, so a counter keeps the names apart:
    // first name.STAMP.log, then name.STAMP.1.log.
    for (int n = 0;; ++n) {
        const auto target = s.folder / (s.name + "." + stamp + (n ? "." + std::to_string(n) : "") + ".log");
        if (!std::filesystem::exists(target, ec)) {
            std::filesystem::rename(file_path(s), target, ec);
            break;
        }
    }
    // If the rename failed, this opens the old file again and logging goes on at its end.
    open_file(s);
}

}  // namespace

void init(const std::filesystem::path& folder, std::string_view name) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.folder = folder;
    s.name = name;
    open_file(s);
}

std::filesystem::path current_file() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    return s.folder.empty() ? std::filesystem::path{} : file_path(s);
}

void write(Level level, std::string_view line) {
    if (level == Level::Debug) return;
    const std::string text = fmt::format("[{}][{}] {}\n", local_time::format(local_time::Clock::now(), "%Y-%m-%d %H:%M:%S"), level_name(level), line);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!s.file.is_open()) return;
    // An empty file is not rolled over, so a line longer than the limit is still written whole.
    if (s.size > 0 && s.size + text.size() > ROLL_OVER_BYTES) roll_over(s);
    s.file.write(text.data(), static_cast<std::streamsize>(text.size()));
    s.file.flush();
    s.size += text.size();
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // The zero used at the end of the text lies outside the C1 range, so a trailing C2 byte is
        // copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02X}", u);
        } else if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls in UTF-8, CSI among them
            out += fmt::format("\\u{:04X}", next);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace molarix::log
