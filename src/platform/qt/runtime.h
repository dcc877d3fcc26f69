#pragma once

// Private to the Qt shell: the windows, their pages and the page-side channel object.

#include <QLocalServer>
#include <QLockFile>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace molarix::shell::qt {

class WebWindow;

// The object a page sees as `molarix_host` on its web channel. Every call is bound to the page
// load that made it: an answer for an earlier load is dropped, and so are the pieces of a large
// argument whose page went away before it was whole.
class PageHost : public QObject {
    Q_OBJECT
public:
    PageHost(WebWindow* window, QObject* parent);

    // A new document in the window (a navigation started, or a new document announced itself).
    void new_load();
    // An event to this window's page; large payloads go in pieces so that other work interleaves.
    void send_event(const QString& name, std::shared_ptr<const std::vector<QString>> pieces);

public slots:
    // The first message of every document: gives the page's notification permission.
    QString attach(const QString& token);
    void call(const QString& token, int id, const QString& kind, const QString& name, const QString& args);
    // A large argument: announced with its size, then sent piece by piece. `begin` answers a
    // refusal text, or nothing when the pieces may come.
    QString begin(const QString& token, int id, const QString& kind, const QString& name, int pieces, double length);
    bool piece(const QString& token, int id, int index, const QString& text);
    // A bare round trip of the same JSON text without the program's table, for benchmarks.
    void ping(const QString& token, int id, const QString& json);

signals:
    void reply(const QString& token, int id, bool ok, const QString& json);
    void event(const QString& name, const QString& payload);
    void event_piece(int serial, int index, int count, const QString& name, const QString& text);

private:
    struct Incoming {
        std::string kind;
        std::string name;
        int pieces = 0;
        qint64 length = 0;
        qint64 received = 0;
        int next = 0;
        std::vector<std::string> parts;  // UTF-8, one per piece
    };
    using Reply = std::function<void(std::expected<Json, std::string>)>;
    Reply reply_to(const QString& token, int id);
    void dispatch(const std::string& kind, const std::string& name, Args args, Reply reply);
    void shell_operation(const std::string& name, Args args, Reply reply);
    void assemble(Incoming incoming, Reply reply);
    WebWindow* window_;
    unsigned load_ = 0;
    int event_serial_ = 0;
    std::map<int, Incoming> incoming_;
    qint64 incoming_bytes_ = 0;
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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void show_context_menu(const QPoint& at);
    void start_page(const QUrl& url);
    WindowSpec spec_;
    QWebEngineView* view_;
    PageHost* host_;
    bool destroyed_ = false;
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
    QSystemTrayIcon* tray = nullptr;
    QMenu* tray_menu = nullptr;
    std::unique_ptr<QLockFile> instance_lock;
    QLocalServer* instance_server = nullptr;
    QString bootstrap_script;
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

// Single instance: true when this process is the first one; otherwise the first was told.
bool claim_single_instance();
void release_single_instance();

}  // namespace molarix::shell::qt
