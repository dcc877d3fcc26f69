#pragma once

// Private to the Qt shell: the windows, their pages and the page-side channel object.

#include <QLocalServer>
#include <QLockFile>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <array>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/shell.h"

namespace molarix::shell::qt {

class WebWindow;

// The shell's own operations a page may be granted ("shell:" and the name).
inline constexpr std::array<std::string_view, 13> SHELL_OPERATIONS = {
    "log", "emit", "emit_to", "listen", "unlisten", "open", "reveal", "dialog_message", "dialog_confirm",
    "dialog_open", "dialog_save", "notification", "window"};

// The object the page interface sees as `molarix_host` on its web channel, which lives in a
// script world of its own (no script of the page reaches it). Every document attaches with a
// token of its own; calls carry it, and answers and events go out with it, so that nothing made
// for one document is taken by another. A document has the permissions of its own origin, as the
// engine gave it, and only while that is the origin of the window's address. A large argument
// comes in pieces; one whose pieces stop coming is given up after a quiet time. Events wait here
// while the document has not taken the ones before; dialogs open one at a time; what pages log
// has a budget per window and minute.
class PageHost : public QObject {
    Q_OBJECT
public:
    PageHost(WebWindow* window, QObject* parent);

    // An event to this window's document, when it listens for it; large payloads go in pieces,
    // and no more is sent than the document has taken, so that other work interleaves.
    void send_event(const QString& name, std::shared_ptr<const std::vector<QString>> pieces);

public slots:
    // The first message of every document, with the origin the engine gave it; answered by
    // `attached` with its notification permission and what it may call.
    void attach(const QString& token, const QString& origin);
    void call(const QString& token, int id, const QString& kind, const QString& name, const QString& args);
    // A large argument: announced with its size, then sent piece by piece, each next one asked
    // for by `taken`. A refusal comes as the call's answer.
    void begin(const QString& token, int id, const QString& kind, const QString& name, int pieces, double length);
    void piece(const QString& token, int id, int index, const QString& text);
    // A bare round trip of the same JSON text without the program's table, for benchmarks.
    void ping(const QString& token, int id, const QString& json);
    // The document has taken the oldest event message sent to it.
    void seen(const QString& token);

signals:
    // `state`: JSON with the notification permission, the shell operations granted, every
    // command with its refusal (null where admitted) and whether the bare round trip is there.
    void attached(const QString& token, const QString& state);
    void reply(const QString& token, int id, bool ok, const QString& json);
    void taken(const QString& token, int id);
    void event(const QString& token, const QString& name, const QString& payload);
    void event_piece(const QString& token, int serial, int index, int count, const QString& name, const QString& text);

private:
    struct Incoming {
        std::string kind;
        std::string name;
        int pieces = 0;
        qint64 length = 0;
        qint64 received = 0;
        int next = 0;
        std::vector<QString> parts;
        std::chrono::steady_clock::time_point last;
    };
    using Reply = std::function<void(std::expected<Json, std::string>)>;
    struct EventMessage {
        int serial = 0;  // 0 for an event in one message
        int index = 0;
        int count = 1;
        QString name;
        std::shared_ptr<const std::vector<QString>> pieces;
    };
    struct Dialog {
        std::string name;
        Args args;
        Reply reply;
    };
    Reply reply_to(const QString& token, int id);
    // The window's label and address, the address left out while the document's own origin is
    // not the one it names (an opaque one, for a start).
    Caller caller() const;
    QString grants_json(const Caller& caller) const;
    std::optional<std::string> admission(const std::string& kind, const std::string& name) const;
    std::optional<std::string> admit_call(const QString& kind, const QString& name, std::string& k, std::string& n) const;
    void dispatch(const std::string& kind, const std::string& name, Args args, Reply reply);
    void shell_operation(const std::string& name, Args args, Reply reply);
    void assemble(Incoming incoming, Reply reply);
    void drop(int id, const char* why);
    void drop_quiet();
    void send_events();
    void log_line(log::Level level, const std::string& line);
    void report_dropped_lines();
    void open_dialog(Dialog dialog);
    void dialog_closed();
    WebWindow* window_;
    QString token_;   // of the document that attached last
    QString origin_;  // that document's origin, as the engine gave it
    int event_serial_ = 0;
    std::map<int, Incoming> incoming_;
    qint64 incoming_units_ = 0;
    QTimer* quiet_;
    std::map<QString, int> listening_;  // event name -> listeners of the document
    std::deque<EventMessage> events_;    // waiting for the document to take the ones before
    qint64 events_waiting_units_ = 0;
    std::deque<qint64> events_sent_;     // units of each message the document has not yet taken
    qint64 events_sent_units_ = 0;
    bool events_dropped_ = false;
    bool dialog_open_ = false;
    std::deque<Dialog> dialogs_;         // waiting their turn
    std::chrono::steady_clock::time_point log_minute_{};
    int log_lines_ = 0;
    qint64 log_bytes_ = 0;
    int log_dropped_lines_ = 0;
    qint64 log_dropped_bytes_ = 0;
    QTimer* log_report_;
};

class Page : public QWebEnginePage {
    Q_OBJECT
public:
    Page(QWebEngineProfile* profile, QObject* parent);

protected:
    void javaScriptAlert(const QUrl& origin, const QString& text) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& text) override;

private:
    QWidget* owner() const;
    int open_alerts_ = 0;
    bool alerts_dropped_ = false;  // told the log once while these boxes are open
};

class WebWindow : public QWidget {
    Q_OBJECT
public:
    explicit WebWindow(const WindowSpec& spec);
    ~WebWindow() override;

    const std::string& label() const { return spec_.label; }
    QWebEngineView* view() const { return view_; }
    PageHost* host() const { return host_; }
    Caller caller() const;
    // Removes the window without asking the program (the destroyed event still goes out).
    void destroy_now();
    // The inner size asked for, made smaller where the screen's available area is (never below
    // the minimum size); the frame is then moved wholly onto that area, centred when asked.
    void fit(QSize wanted, bool centre);
    // The same rule for the window as it is.
    void place(bool centre);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_context_menu(const QPoint& at);
    void start_page(const QUrl& url);
    void settle();
    QScreen* shown_on() const;
    WindowSpec spec_;
    QWebEngineView* view_;
    PageHost* host_;
    bool destroyed_ = false;
    // Just shown: the window manager adds its frame and may move the window; the placement is
    // checked again as it does.
    bool settling_ = false;
};

class SchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

struct Runtime {
    Config config;
    Handlers handlers;
    QWebEngineProfile* profile = nullptr;
    std::map<std::string, QPointer<WebWindow>> windows;
    QSystemTrayIcon* tray = nullptr;  // made once the desktop's tray host has been asked
    QMenu* tray_menu = nullptr;
    QString tray_tooltip;
    bool tray_gone = false;  // taken down at the end: an answer that comes later makes no icon
    std::unique_ptr<QLockFile> instance_lock;
    QLocalServer* instance_server = nullptr;
    QString channel_script;  // the interface's half in its own script world
    QString page_script;     // window.molarix in the page's world
    // The first window's page while it loads; later windows wait for it (see start_page).
    QPointer<WebWindow> first_page;
    bool first_page_claimed = false;
    QString executable;  // the program's path as started
};

Runtime& runtime();
bool on_main_thread();
// Runs `work` on the main thread and waits for it (at once when already there).
void run_on_main(const std::function<void()>& work);
QString page_url(const std::string& page);
// The decompressed bytes of a built-in page, or nothing.
std::optional<QByteArray> page_bytes(const std::string& name);
QIcon embedded_icon(const std::string& name);
// A text cut into pieces for the page channel, never between the halves of a surrogate pair;
// one piece when it is small.
std::shared_ptr<const std::vector<QString>> channel_pieces(const QString& text);
// The event to every window's page (label empty) or to one window's page.
void deliver_event(const std::string& label, const QString& name, std::shared_ptr<const std::vector<QString>> pieces);

// An event a page emits, made ready off the UI thread when it is large: to the program's own
// listener and to the pages of every window, or of the target window only.
struct PreparedEvent {
    std::optional<std::string> target;
    std::string event;
    std::string payload;  // JSON text
    std::shared_ptr<const std::vector<QString>> pieces;
};
std::expected<PreparedEvent, std::string> prepare_event(const std::string& operation, const Args& args);
void deliver_page_event(const Caller& from, PreparedEvent event);

// The desktop's answer about notifications as last asked; asking again waits for the bus.
std::string known_notification_permission();
std::string refresh_notification_permission();

// Takes the tray icon and its menu down, before the application object goes.
void remove_tray();

// Single instance: true when this process is the first one; otherwise the first was told.
bool claim_single_instance();
void release_single_instance();

}  // namespace molarix::shell::qt
