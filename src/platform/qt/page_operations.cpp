// The shell's own page operations on window.molarix: log, events, windows, the opener, the
// dialogs and notifications. The permission sets decide first, for every one of them.
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>

#include <cctype>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/qt/runtime.h"
#include "platform/tasks.h"

namespace molarix::shell::qt {
namespace {

constexpr std::size_t LOG_LIMIT = 1000;  // characters, as the main page's script cuts them
// What the pages of one window may log in a minute; the rest is counted in one line.
constexpr int MAX_LOG_LINES = 120;
constexpr qint64 MAX_LOG_BYTES = 64 << 10;
constexpr std::chrono::minutes LOG_MINUTE{1};
// Longer than any address worth opening, and well inside what a child's arguments may hold.
constexpr std::size_t MAX_ADDRESS = 32 << 10;
// Dialogs waiting for the one a window shows; more are refused.
constexpr std::size_t MAX_WAITING_DIALOGS = 8;
// Distinct event names one document may listen for, and the length of each.
constexpr std::size_t MAX_LISTENED = 256;
// Compared with QString::size(), so it counts UTF-16 units: a name of 256 units passes and one of
// 257 is refused.
constexpr qsizetype MAX_EVENT_NAME = 256;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A missing key, a value that is not a string and arguments that are not an object all come back
// as an empty string, so callers treat "absent" and "empty" alike.
std::string text_of(const Args& args, const char* key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag_of(const Args& args, const char* key) {
    const auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// One line of the log whatever the page sends: cut to LOG_LIMIT characters followed by "...",
// then every line break and control character written out, so that a page cannot start a line
// of its own.
std::string page_log_line(std::string_view message) {
    std::size_t chars = 0, cut = message.size();
    for (std::size_t i = 0; i < message.size(); ++i) {
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so the count is of characters and
        // the cut falls on a lead byte, never inside a character.
        if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) continue;
        // True at the 1001st character, whose first byte becomes the cut. A message of exactly
        // 1000 characters never gets here, keeps cut at its full size and gains no "...".
        if (chars++ == LOG_LIMIT) {
            cut = i;
            break;
        }
    }
    std::string line;
    line.reserve(cut + 3);
    for (std::size_t i = 0; i < cut; ++i) {
        // Unsigned because a plain char may be signed: bytes from 0x80 up would then be negative
        // and pass the c < 0x20 test as control characters.
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else if (c == '\t') line += "\\t";
        else if (c < 0x20 || c == 0x7F) line += fmt::format("\\x{:02x}", c);
        else if (c == 0xC2 && i + 1 < cut && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            line += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[++i]));
        } else if (c == 0xE2 && i + 2 < cut && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
            // The line and paragraph separators are E2 80 A8 and E2 80 A9. Skipping two bytes here
            // and one in the loop header passes the whole sequence.
            line += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else line += static_cast<char>(c);
    }
    if (cut < message.size()) line += "...";
    return line;
}

bool openable_address(const std::string& url) {
    return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
           url.starts_with("https://");
}

// Success without a value becomes JSON null, the form in which a page gets the answer of an
// operation that returns nothing.
std::expected<Json, std::string> done(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

// The system's reason goes to the log (it may name the programs it tried); the page learns only
// that the address did not open.
std::expected<Json, std::string> opened(const std::string& operation, const std::expected<void, std::string>& r) {
    if (r) return Json(nullptr);
    log::warn("{} of a page's address failed: {}", operation, page_log_line(r.error()));
    return std::unexpected(std::string("Could not open the address"));
}

// A notification's icon or image from a page: a name from the desktop's icon theme, nothing the
// desktop would read as a file or fetch.
std::string theme_icon(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= 128 && name.front() != '.' &&
                       std::ranges::all_of(name, [](unsigned char c) {
                           return std::isalnum(c) || c == '-' || c == '_' || c == '.';
                       });
    return plain ? name : std::string();
}

// A file-type filter in the toolkit's syntax; names and extensions that would break it are left
// out rather than let through.
QStringList name_filters(const Args& args) {
    QStringList out;
    const auto it = args.is_object() ? args.find("filters") : args.end();
    // An empty list tells file_dialog to set no filter at all.
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& f : *it) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        QStringList patterns;
        for (const auto& e : f["extensions"]) {
            if (!e.is_string()) continue;
            const QString ext = qs(e.get<std::string>());
            // A space, bracket or semicolon in an extension would change how the filter is read.
            // "tar.gz" passes and becomes "*.tar.gz"; "a b" and the empty string are dropped.
            const bool plain = !ext.isEmpty() && std::all_of(ext.begin(), ext.end(), [](QChar c) {
                return c.isLetterOrNumber() || c == '_' || c == '-' || c == '+' || c == '.';
            });
            if (plain || ext == "*") patterns << "*." + ext;
        }
        if (patterns.isEmpty()) continue;
        QString name = qs(f.value("name", std::string()));
        // Brackets enclose the pattern list and semicolons separate filters, so neither may stay
        // in the name: "Images (all)" becomes "Images all".
        name.remove(QRegularExpression(QStringLiteral("[();\\n\\r]")));
        // "Images" with png and jpg gives "Images (*.png *.jpg)". With no usable name the patterns
        // stand in for it: "*.png *.jpg (*.png *.jpg)".
        out << (name.trimmed().isEmpty() ? patterns.join(' ') : name.trimmed()) + " (" + patterns.join(' ') + ")";
    }
    return out;
}

QString caption(const Args& args, const QString& fallback) {
    const std::string title = text_of(args, "title");
    return title.empty() ? fallback : qs(title);
}

// Returns while the box is still open; the answer comes later from the finished signal. A
// confirmation shows the question icon whatever kind says.
void message_dialog(QWidget* parent, const Args& args, bool confirm, std::function<void(Json)> answer) {
    const std::string kind = text_of(args, "kind");
    const auto icon = confirm                ? QMessageBox::Question
                      : kind == "warning"    ? QMessageBox::Warning
                      : kind == "error"      ? QMessageBox::Critical
                                             : QMessageBox::Information;
    auto* box = new QMessageBox(icon, caption(args, qs(runtime().config.product)), qs(text_of(args, "message")),
                                confirm ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Anything but Yes, such as closing the box, answers false. A plain message answers null once
    // dismissed.
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, answer] {
        if (confirm)
            answer(Json(box->standardButton(box->clickedButton()) == QMessageBox::Yes));
        else
            answer(Json(nullptr));
    });
    // open() does not block, so the UI thread goes on serving this and other windows while the box
    // is up.
    box->open();
}

void file_dialog(QWidget* parent, const Args& args, bool save, std::function<void(Json)> answer) {
    auto* dialog = new QFileDialog(parent, caption(args, save ? QStringLiteral("Save As") : QStringLiteral("Open")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Both flags are ignored when saving, which yields one path.
    const bool multiple = !save && flag_of(args, "multiple");
    const bool directory = !save && flag_of(args, "directory");
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // With both flags set, directory decides the mode while multiple still decides the shape of
    // the answer: a list holding the one folder.
    dialog->setFileMode(save ? QFileDialog::AnyFile
                        : directory ? QFileDialog::Directory
                        : multiple ? QFileDialog::ExistingFiles
                                   : QFileDialog::ExistingFile);
    if (const auto filters = name_filters(args); !filters.isEmpty()) dialog->setNameFilters(filters);
    if (const std::string start = text_of(args, "default_path"); !start.empty()) {
        // An existing folder is simply opened. For anything else, such as "/home/u/a.txt", the
        // dialog starts in "/home/u" with "a.txt" as the proposed name.
        const QFileInfo info(qs(start));
        if (info.isDir()) dialog->setDirectory(info.filePath());
        else {
            dialog->setDirectory(info.path());
            dialog->selectFile(info.fileName());
        }
    }
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, multiple, answer](int result) {
        const QStringList files = dialog->selectedFiles();
        // The result is checked as well as the list, since a cancelled dialog can still report a
        // selection. Cancelling answers null, not an error.
        if (result != QDialog::Accepted || files.isEmpty()) {
            answer(Json(nullptr));
            return;
        }
        if (!multiple) {
            answer(Json(files.front().toStdString()));
            return;
        }
        Json list = Json::array();
        for (const QString& f : files) list.push_back(f.toStdString());
        answer(list);
    });
    dialog->open();
}

// The answer comes once the desktop's notification server has taken the notice: the page's
// notification reports "show" only then.
void notification(const Args& args, const std::function<void(std::expected<Json, std::string>)>& reply) {
    const std::string op = text_of(args, "op");
    if (op == "permission") return reply(Json(known_notification_permission()));
    if (op != "notify") return reply(std::unexpected(std::string("unknown notification operation")));
    const Args options = args.contains("options") && args["options"].is_object() ? args["options"] : Args::object();
    Notice notice;
    notice.title = text_of(args, "title");
    notice.body = text_of(options, "body");
    notice.icon = theme_icon(text_of(options, "icon"));
    notice.image = theme_icon(text_of(options, "image"));
    notice.tag = text_of(options, "tag");
    notice.silent = flag_of(options, "silent");
    notice.require_interaction = flag_of(options, "requireInteraction");
    notify(notice, [reply](std::expected<void, std::string> shown) { reply(done(shown)); });
}

// Guards PERMISSION, which is written from task threads and read from others.
std::mutex PERMISSION_MUTEX;
// Stands until the first refresh finishes; the event loop's start spawns one.
std::string PERMISSION = "default";

}  // namespace

std::string known_notification_permission() {
    std::lock_guard lock(PERMISSION_MUTEX);
    return PERMISSION;
}

// The desktop is asked before the lock is taken, so readers of the remembered value never wait for
// the bus. Of two overlapping refreshes, the last to store wins.
std::string refresh_notification_permission() {
    std::string answer = notification_permission();
    std::lock_guard lock(PERMISSION_MUTEX);
    PERMISSION = answer;
    return answer;
}

std::expected<PreparedEvent, std::string> prepare_event(const std::string& operation, const Args& args) {
    PreparedEvent e;
    e.event = text_of(args, "event");
    if (e.event.empty()) return std::unexpected(std::string("an event needs a name"));
    if (const auto& admit = runtime().handlers.admit_page_event)
        if (auto refused = admit(e.event)) return std::unexpected(std::move(*refused));
    if (operation == "emit_to") {
        e.target = text_of(args, "target");
        if (e.target->empty()) return std::unexpected(std::string("an event to a window needs its label"));
    }
    e.payload = args.contains("payload") ? args["payload"].dump() : std::string("null");
    e.pieces = channel_pieces(qs(e.payload));
    return e;
}

// Walks the window table and calls into the pages, so it belongs on the main thread. The program's
// handler runs first, even when no window matches the target.
void deliver_page_event(const Caller& from, PreparedEvent e) {
    Runtime& rt = runtime();
    if (rt.handlers.page_event) rt.handlers.page_event(from, e.event, e.payload);
    const QString name = qs(e.event);
    // The emitting window is included. An entry may outlive its window, hence the null check, and
    // an unknown target label reaches no page without raising an error.
    for (auto& [label, window] : rt.windows)
        if (window && (!e.target || *e.target == label)) window->host()->send_event(name, e.pieces);
}

void PageHost::log_line(log::Level level, const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (now - log_minute_ >= LOG_MINUTE) {
        report_dropped_lines();
        log_minute_ = now;
        log_lines_ = 0;
        log_bytes_ = 0;
    }
    if (log_lines_ >= MAX_LOG_LINES || log_bytes_ + qint64(line.size()) > MAX_LOG_BYTES) {
        if (log_dropped_lines_ == 0)
            log::warn("window {}: its pages log more than {} lines or {} bytes a minute, the rest of this minute is dropped",
                      window_->label(), MAX_LOG_LINES, MAX_LOG_BYTES);
        ++log_dropped_lines_;
        log_dropped_bytes_ += qint64(line.size());
        if (!log_report_->isActive())
            log_report_->start(std::chrono::ceil<std::chrono::milliseconds>(LOG_MINUTE - (now - log_minute_)) +
                               std::chrono::milliseconds(1));
        return;
    }
    ++log_lines_;
    log_bytes_ += qint64(line.size());
    log::write(level, line);
}

void PageHost::report_dropped_lines() {
    log_report_->stop();
    if (log_dropped_lines_ == 0) return;
    log::warn("window {}: {} lines ({} bytes) its pages logged were dropped", window_->label(), log_dropped_lines_,
              log_dropped_bytes_);
    log_dropped_lines_ = 0;
    log_dropped_bytes_ = 0;
}

// One dialog at a time per window: a page cannot pile them up, and the user answers each.
void PageHost::open_dialog(Dialog dialog) {
    if (dialog_open_) {
        if (dialogs_.size() >= MAX_WAITING_DIALOGS) dialog.reply(std::unexpected(std::string("Too many dialogs at once")));
        else dialogs_.push_back(std::move(dialog));
        return;
    }
    dialog_open_ = true;
    auto answer = [self = QPointer<PageHost>(this), reply = dialog.reply](Json value) {
        reply(std::move(value));
        if (self) self->dialog_closed();
    };
    if (dialog.name == "dialog_message" || dialog.name == "dialog_confirm")
        message_dialog(window_, dialog.args, dialog.name == "dialog_confirm", answer);
    else
        file_dialog(window_, dialog.args, dialog.name == "dialog_save", answer);
}

void PageHost::dialog_closed() {
    dialog_open_ = false;
    // The next one once the closed box has gone.
    QTimer::singleShot(0, this, [this] {
        if (dialog_open_ || dialogs_.empty()) return;
        Dialog next = std::move(dialogs_.front());
        dialogs_.pop_front();
        open_dialog(std::move(next));
    });
}

void PageHost::shell_operation(const std::string& name, Args args, Reply reply) {
    Runtime& rt = runtime();
    const Caller caller = this->caller();
    if (!rt.handlers.allowed || !rt.handlers.allowed(caller, "shell:" + name)) {
        reply(std::unexpected("Command shell:" + name + " not allowed by ACL"));
        return;
    }
    if (name == "log") {
        const std::string level = text_of(args, "level");
        const auto lvl = level == "error" ? log::Level::Error
                         : level == "warn" ? log::Level::Warn
                         : level == "debug" ? log::Level::Debug
                                            : log::Level::Info;
        log_line(lvl, page_log_line(text_of(args, "message")));
        reply(Json(nullptr));
    } else if (name == "emit" || name == "emit_to") {
        auto event = prepare_event(name, args);
        if (!event) {
            reply(std::unexpected(event.error()));
            return;
        }
        deliver_page_event(caller, std::move(*event));
        reply(Json(nullptr));
    } else if (name == "listen" || name == "unlisten") {
        // Events go only to a document that listens for them; the permission sets let it.
        const QString event = qs(text_of(args, "event"));
        if (event.isEmpty() || event.size() > MAX_EVENT_NAME) {
            reply(std::unexpected(std::string("an event needs a name")));
            return;
        }
        if (name == "unlisten") {
            if (const auto it = listening_.find(event); it != listening_.end() && --it->second <= 0) listening_.erase(it);
        } else if (!listening_.contains(event) && listening_.size() >= MAX_LISTENED) {
            reply(std::unexpected(std::string("Too many events listened for")));
            return;
        } else {
            ++listening_[event];
        }
        reply(Json(nullptr));
    } else if (name == "open" || name == "reveal") {
        const std::string url = text_of(args, "url");
        if (url.size() > MAX_ADDRESS) {
            reply(std::unexpected(std::string("The address is too long")));
            return;
        }
        if (!openable_address(url)) {
            reply(std::unexpected(std::string("Not allowed to open this address")));
            return;
        }
        if (name == "open") {
            reply(opened(name, open_with_default(url)));
        } else {
            // The file manager is waited for off the UI thread.
            tasks::spawn([reply, url, name] { reply(opened(name, reveal_in_file_manager(url))); });
        }
    } else if (name == "dialog_message" || name == "dialog_confirm" || name == "dialog_open" || name == "dialog_save") {
        open_dialog({name, std::move(args), std::move(reply)});
    } else if (name == "notification" && text_of(args, "op") == "request") {
        // Asking the desktop goes over the bus: off the UI thread.
        tasks::spawn([reply] { reply(Json(refresh_notification_permission())); });
    } else if (name == "notification") {
        notification(args, reply);
    } else if (name == "window") {
        const std::string op = text_of(args, "op");
        const std::string label = window_->label();
        std::expected<void, std::string> result;
        if (op == "close") result = close_window(label);
        else if (op == "hide") result = hide_window(label);
        else if (op == "show") result = show_window(label);
        else if (op == "minimize") window_->showMinimized();
        else result = std::unexpected("unknown window operation");
        reply(done(result));
    } else {
        reply(std::unexpected("Command shell:" + name + " not found"));
    }
}

}  // namespace molarix::shell::qt
