/*
 * Turns launch at login on and off by writing or deleting one desktop entry in the user's
 * autostart folder. That file is the whole state: launch_at_login_on() reads it back from disk and
 * no flag is kept in memory. Toggling and the refresh at start both end in
 * apply_launch_at_login_at(), which builds the entry for the given executable and writes it if it
 * differs. A failed write is logged, not returned to the caller.
 */
#include "lib/launch_at_login.h"

#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "lib/tray.h"
#include "lib/user_paths.h"
#include "platform/desktop_entry.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

// The search resumes after the inserted text, so a replacement that contains `from`, as "&amp;"
// contains "&", is not replaced again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One argument of an Exec line, quoted: inside the quotes '"', '`', '$' and '\' take a
// backslash; the value is then escaped as any string of the file (backslashes doubled, line
// breaks written out). A '%' has no form here that the session reads back (see
// `apply_launch_at_login_at`), so none reaches this.
std::string exec_argument(std::string_view argument) {
    // Two passes, the quoting first: '$' becomes `\$` and then `\\$`, and a lone backslash becomes
    // two and then four. The second pass has to double the backslashes that the first one adds, so
    // they cannot be swapped.
    std::string quoted;
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return "\"" + value + "\"";
}

// On macOS a translocated app runs from a temporary path, and /Volumes/ holds mounted disks such
// as an opened disk image. An entry naming either would point at nothing once that place is gone.
bool runs_from_a_copy(std::string_view executable) {
    return executable.find("/AppTranslocation/") != std::string_view::npos || executable.starts_with("/Volumes/");
}

bool entry_exists(const std::optional<fs::path>& file) {
    std::error_code ec;
    return file && fs::is_regular_file(*file, ec);
}

}  // namespace

std::optional<fs::path> launch_agent_path() {
    const std::string file = fmt::format("{}.desktop", IDENTIFIER);
    // An empty or relative XDG_CONFIG_HOME counts as unset, and ~/.config is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "autostart" / file;
    const auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart" / file;
}

bool launch_at_login_on() {
    const auto file = launch_agent_path();
    return entry_exists(file) && desktop_entry::launchable(*file);
}

std::string autostart_entry(std::string_view executable) {
    return fmt::format("[Desktop Entry]\nType=Application\nName=Molarix\nExec={}\n", exec_argument(executable));
}

std::string launch_agent_plist(std::string_view identifier, std::string_view executable) {
    // '&' goes first: replaced last, it would turn an "&lt;" already written into "&amp;lt;". The
    // path "a<b&c" comes out as "a&lt;b&amp;c".
    const std::string path = replace_all(replace_all(replace_all(std::string(executable), "&", "&amp;"), "<", "&lt;"),
                                         ">", "&gt;");
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>{}</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>{}</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>LimitLoadToSessionType</key>\n"
        "\t<string>Aqua</string>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Interactive</string>\n"
        "</dict>\n"
        "</plist>\n",
        identifier, path);
}

void apply_launch_at_login_at(const std::optional<fs::path>& file, const std::optional<fs::path>& executable, bool on) {
    if (!file) {
        log::info("Открытие при входе в систему: в отладочной сборке не записывается ({})", on ? "true" : "false");
        return;
    }
    std::error_code ec;
    if (!on) {
        fs::remove(*file, ec);
        return;
    }
    // From here on, each early return leaves an entry that is already there as it was.
    if (!executable) return;
    const std::string path = utf8::lossy(executable->string());
    if (runs_from_a_copy(path)) {
        log::info("Открытие при входе в систему: программа запущена не из папки «Программы»");
        return;
    }
    // The entry's own escape for '%' ("%%") makes GIO look for a program of that name, which it
    // never finds, and a bare '%' is a field code at launch: the session would start nothing.
    if (path.find('%') != std::string::npos) {
        log::warn("Открытие при входе в систему не включилось: в пути к программе есть «%», с ним сеанс её не "
                  "запустит ({})",
                  path);
        return;
    }
    const std::string content = autostart_entry(path);
    // Equal content is left alone, so the refresh does not rewrite the file at each start.
    if (const auto existing = file_io::read(*file); existing && *existing == content) return;
    fs::create_directories(file->parent_path(), ec);
    if (auto written = file_io::replace(*file, content, 0666); !written)
        log::warn("Открытие при входе в систему не включилось: {}", written.error().message());
}

void apply_launch_at_login(bool on) { apply_launch_at_login_at(launch_agent_path(), executable_path(), on); }

// Tests for the file and not launch_at_login_on(), so an entry the session would not launch is
// still brought up to date. Without a file nothing is created, and the switch stays off.
void refresh_launch_at_login() {
    if (const auto file = launch_agent_path(); entry_exists(file)) apply_launch_at_login_at(file, executable_path(), true);
}

void toggle_launch_at_login(AppState& state) {
    // An entry that exists but is not launchable counts as off, so toggling tries to write it
    // rather than delete it.
    apply_launch_at_login(!launch_at_login_on());
    rebuild_tray(state);
}

}  // namespace molarix
