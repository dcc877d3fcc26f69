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

#include <map>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace molarix::shell::qt {

class WebWindow;

// The object a page sees as `molarix_host` on its web channel.
class PageHost : public QObject {
    Q_OBJECT
public:
    PageHost(WebWindow* window, QObject* parent);

public slots:
    void call(int id, const QString& kind, const QString& name, const QString& args);
    // A bare round trip of the same JSON text without the program's table, for benchmarks.
    void ping(int id, const QString& json);

signals:
    void reply(int id, bool ok, const QString& json);
    void event(const QString& name, const QString& payload);

private:
    void shell_operation(int id, const std::string& name, const Args& args);
    void answer(int id, const std::expected<Json, std::string>& result);
    WebWindow* window_;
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

// Single instance: true when this process is the first one; otherwise the first was told.
bool claim_single_instance();
void release_single_instance();

}  // namespace molarix::shell::qt
