// The shell's public functions over Qt: the event loop, window operations from any thread,
// events to pages, message boxes, dialogs, tray and restart.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocalSocket>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/child_process.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/qt/runtime.h"
#include "platform/tasks.h"

// Resource initialisation has to name the resource outside any namespace.
static void init_page_interface_resources() { Q_INIT_RESOURCE(qt_resources); }

namespace molarix::shell {

using qt::Runtime;
using qt::runtime;
using qt::run_on_main;

namespace qt {

Runtime& runtime() {
    static Runtime* rt = new Runtime;  // outlives every thread that may still post to it
    return *rt;
}

bool on_main_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

void run_on_main(const std::function<void()>& work) {
    if (!qApp) return;
    if (on_main_thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(qApp, work, Qt::BlockingQueuedConnection);
}

namespace {

// The user's own runtime folder (or, without one, the program's data folder): a lock and a
// socket there cannot be taken or faked by another local user.
QString instance_dir() {
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString runtime_dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (!runtime_dir.isEmpty() && QFileInfo(runtime_dir).isDir()) return runtime_dir;
    }
    QDir data(QString::fromStdString(runtime().config.instance_key));
    data.mkpath(QStringLiteral("."));
    return data.absolutePath();
}

// What the end of an instance may take beyond its wait for the work in flight: the web engine's
// close, the last records written.
constexpr std::chrono::milliseconds INSTANCE_END_SLACK{3000};

QString instance_name() {
    const QByteArray key = QByteArray::fromStdString(runtime().config.identifier + "|" +
                                                     runtime().config.instance_key + "|" + std::to_string(getuid()));
    return "molarix-" + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24);
}

}  // namespace

// A lock file decides who is first (a lock left by a crashed process is taken over, as its
// owner no longer runs); the first one listens on a user-only local socket for later launches.
bool claim_single_instance() {
    Runtime& rt = runtime();
    const QDir dir(instance_dir());
    const QString name = dir.filePath(instance_name() + ".socket");
    rt.instance_lock = std::make_unique<QLockFile>(dir.filePath(instance_name() + ".lock"));
    rt.instance_lock->setStaleLockTime(0);
    if (!rt.instance_lock->tryLock(0)) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(2000)) {
            socket.write("show\n");
            socket.waitForBytesWritten(2000);
            socket.waitForReadyRead(2000);
            return false;
        }
        // Nobody listens: the first instance is ending, and gives up the lock once its work in
        // flight is done or given up. A start right after a quit waits for that, not a moment more.
        if (!rt.instance_lock->tryLock(static_cast<int>((lifetime::EXIT_WAIT + INSTANCE_END_SLACK).count())))
            return false;
    }
    QLocalServer::removeServer(name);
    rt.instance_server = new QLocalServer(qApp);
    rt.instance_server->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(rt.instance_server, &QLocalServer::newConnection, [] {
        Runtime& r = runtime();
        while (QLocalSocket* socket = r.instance_server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                // Only a short notice is expected; arguments of the second launch are ignored.
                socket->read(64);
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (runtime().handlers.second_instance) runtime().handlers.second_instance();
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    if (!rt.instance_server->listen(name)) log::warn("single instance: cannot listen: {}", rt.instance_server->errorString().toStdString());
    return true;
}

// Later launches stop being answered as soon as the loop ends; the lock itself is kept until the
// work in flight is over (release_single_instance), so that no second process starts working
// while this one still does.
void stop_answering_launches() {
    Runtime& rt = runtime();
    if (rt.instance_server) rt.instance_server->close();
    rt.instance_server = nullptr;  // the application object owns it
}

void release_single_instance() {
    Runtime& rt = runtime();
    if (rt.instance_lock) rt.instance_lock->unlock();
}

}  // namespace qt

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::expected<void, std::string> on_window(const std::string& label, const std::function<void(qt::WebWindow&)>& f) {
    std::expected<void, std::string> result = std::unexpected("window not found");
    run_on_main([&] {
        Runtime& rt = runtime();
        const auto it = rt.windows.find(label);
        if (it == rt.windows.end() || !it->second) return;
        f(*it->second);
        result = {};
    });
    return result;
}

QWidget* parent_widget(const std::optional<std::string>& label) {
    if (!label) return nullptr;
    const auto it = runtime().windows.find(*label);
    return it == runtime().windows.end() ? nullptr : it->second.data();
}

QtMessageHandler TOOLKIT_HANDLER = nullptr;

void toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if ((type == QtCriticalMsg || type == QtFatalMsg) && TOOLKIT_HANDLER) TOOLKIT_HANDLER(type, context, text);
}

// The terminal shows the program's own log lines: the toolkit's and the web engine's start-up
// report, warnings and page console lines stay off, their errors still come through.
void quiet_web_engine() {
    TOOLKIT_HANDLER = qInstallMessageHandler(toolkit_message);
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\nqt.webenginecontext.debug=false"));
}

// Every change the process makes to its environment is made here, while it has one thread:
// glibc's getenv is not safe against a concurrent setenv or unsetenv, and the toolkit starts
// its own threads (the display's event reader, the GL workers) with the application object.
void prepare_environment() {
#ifndef MOLARIX_TEST_HOOKS
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
#endif
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --log-level=2").trimmed());
    // The web engine sets this itself when the first profile is made, with every thread
    // running; set to the same value beforehand, its setting changes nothing.
    qputenv("force_s3tc_enable", "true");
    // The X11 layer takes a launcher's start-up token and unsets it after its event thread has
    // started. Without it the launcher ends its busy cursor when the window appears or by its
    // own time-out.
    qunsetenv("DESKTOP_STARTUP_ID");
}

// Every text of the program is Russian: the toolkit's own buttons and dialogs are too, whatever
// the session's language.
void load_toolkit_translation(QApplication& app) {
    auto* translator = new QTranslator(&app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_ru"), folder)) {
        QApplication::installTranslator(translator);
    } else {
        log::warn("the toolkit's Russian texts are missing ({}/qtbase_ru.qm): its dialogs speak English",
                  folder.toStdString());
        delete translator;
    }
}

void register_scheme(const std::string& scheme) {
    QWebEngineUrlScheme s(QByteArray::fromStdString(scheme));
    s.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    s.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
               QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(s);
}

// The end signals reach the event loop through this pipe: the handler only writes a byte.
int END_SIGNAL_PIPE[2] = {-1, -1};
std::atomic<bool> RESTART_ASKED{false};

void on_end_signal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    (void)!::write(END_SIGNAL_PIPE[1], &byte, 1);
    errno = saved;
}

// Installed once the loop runs: the web engine puts these signals back to their defaults while
// it starts.
void watch_end_signals() {
    if (END_SIGNAL_PIPE[0] >= 0) return;
    if (::pipe2(END_SIGNAL_PIPE, O_CLOEXEC | O_NONBLOCK) != 0) {
        log::warn("end signals: no pipe: {}", std::strerror(errno));
        return;
    }
    auto* notifier = new QSocketNotifier(END_SIGNAL_PIPE[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char got[16];
        ssize_t n = 0;
        int last = 0;
        while ((n = ::read(END_SIGNAL_PIPE[0], got, sizeof got)) > 0) last = got[n - 1];
        log::info("signal {} received, ending", last);
        if (runtime().handlers.end_requested) {
            runtime().handlers.end_requested();
        } else {
            QApplication::exit(0);
        }
    });
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// The new process gets our standard streams and nothing else, in a session of its own: it must
// hold none of our sockets, locks or web-engine channels, or our helpers would live on with it.
void start_again(const std::string& executable) {
    auto child = child::spawn({.program = executable,
                               .args = {},
                               .in = child::Stdio::Inherit,
                               .out = child::Stdio::Inherit,
                               .err = child::Stdio::Inherit,
                               .new_session = true});
    if (!child) {
        log::error("restart: cannot start {}: {}", executable, child.error());
        return;
    }
    child->release();
}

int run_event_loop(const Config& config, Handlers handlers) {
    Runtime& rt = runtime();
    rt.config = config;
    rt.handlers = std::move(handlers);
    std::signal(SIGPIPE, SIG_IGN);
    prepare_environment();
    quiet_web_engine();
    register_scheme(config.scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int argc = 1;
    static char arg0[] = "molarix";
    static char* argv[] = {arg0, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName(qs(config.product));
    QApplication::setApplicationVersion(qs(config.version));
    QApplication::setQuitOnLastWindowClosed(false);
    load_toolkit_translation(app);

    if (!qt::claim_single_instance()) return 0;
    // A restart runs the file at this path, which an update may have replaced by then.
    rt.executable = QCoreApplication::applicationFilePath();

    init_page_interface_resources();
    rt.profile = new QWebEngineProfile(qs(config.product), &app);
    rt.profile->setPersistentStoragePath(qs(config.web_data_dir));
    rt.profile->setCachePath(qs(config.web_data_dir));
    rt.profile->setHttpUserAgent(qs(config.user_agent));
    rt.profile->installUrlSchemeHandler(QByteArray::fromStdString(config.scheme), new qt::SchemeHandler(&app));
    // Threads of the program's own start only now that the web engine has started.
    tasks::spawn([] { qt::refresh_notification_permission(); });

    for (const WindowSpec& spec : config.declared_windows) rt.windows[spec.label] = new qt::WebWindow(spec);

    int setup_failed = 0;
    QTimer::singleShot(0, &app, [&] {
        watch_end_signals();
        if (!rt.handlers.setup) return;
        auto ok = rt.handlers.setup();
        if (!ok) {
            std::fprintf(stderr, "error while running %s application: %s\n", config.product.c_str(), ok.error().c_str());
            setup_failed = 1;
            QApplication::exit(1);
        }
    });
    const int code = QApplication::exec();
    if (rt.handlers.loop_ended) rt.handlers.loop_ended();
    qt::stop_answering_launches();
    qt::remove_tray();
    for (auto& [label, window] : rt.windows)
        if (window) delete window.data();
    rt.windows.clear();
    return setup_failed ? 1 : code;
}

}  // namespace

int run(const Config& config, Handlers handlers) {
    // The very last steps of the process, once its work in flight is done or given up: only then
    // may another instance start working. The windows, the web engine and its helpers are gone
    // with the application object by then.
    lifetime::at_end([] {
        qt::release_single_instance();
        if (RESTART_ASKED.load()) start_again(runtime().executable.toStdString());
    });
    return run_event_loop(config, std::move(handlers));
}

void post_to_main(std::function<void()> work) {
    if (!qApp) return;
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

std::expected<void, std::string> create_window(const WindowSpec& spec) {
    std::expected<void, std::string> result;
    run_on_main([&] {
        Runtime& rt = runtime();
        if (const auto it = rt.windows.find(spec.label); it != rt.windows.end() && it->second) {
            result = std::unexpected("a window with label `" + spec.label + "` already exists");
            return;
        }
        rt.windows[spec.label] = new qt::WebWindow(spec);
    });
    if (!qApp) return std::unexpected("the event loop is not running");
    return result;
}

bool window_exists(const std::string& label) {
    bool exists = false;
    run_on_main([&] {
        const auto it = runtime().windows.find(label);
        exists = it != runtime().windows.end() && it->second;
    });
    return exists;
}

std::expected<void, std::string> show_window(const std::string& l) { return on_window(l, [](auto& w) { w.show(); }); }
std::expected<void, std::string> hide_window(const std::string& l) { return on_window(l, [](auto& w) { w.hide(); }); }
std::expected<void, std::string> unminimize_window(const std::string& l) {
    return on_window(l, [](auto& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}
std::expected<void, std::string> focus_window(const std::string& l) {
    return on_window(l, [](auto& w) {
        w.raise();
        w.activateWindow();
    });
}
std::expected<void, std::string> resize_window(const std::string& l, Size s) {
    return on_window(l, [s](auto& w) { w.fit(QSize(s.width, s.height), false); });
}
std::expected<void, std::string> center_window(const std::string& l) {
    return on_window(l, [](auto& w) { w.place(true); });
}
std::expected<void, std::string> close_window(const std::string& l) {
    // Queued so that a close asked from within a window event does not re-enter it.
    return on_window(l, [](auto& w) { QMetaObject::invokeMethod(&w, [&w] { w.close(); }, Qt::QueuedConnection); });
}
std::expected<void, std::string> destroy_window(const std::string& l) { return on_window(l, [](auto& w) { w.destroy_now(); }); }

std::optional<std::string> window_url(const std::string& label) {
    std::optional<std::string> url;
    (void)on_window(label, [&](auto& w) { url = w.caller().url; });
    return url;
}

std::optional<bool> window_visible(const std::string& label) {
    std::optional<bool> visible;
    // A minimised window is out of the user's sight, whatever the toolkit calls it.
    (void)on_window(label, [&](auto& w) { visible = w.isVisible() && !w.isMinimized(); });
    return visible;
}

std::expected<void, std::string> open_devtools(const std::string& label) {
    return on_window(label, [](qt::WebWindow& w) {
        auto* tools = new QWebEngineView;
        tools->setAttribute(Qt::WA_DeleteOnClose);
        tools->resize(1000, 700);
        w.view()->page()->setDevToolsPage(tools->page());
        tools->show();
    });
}

// The card's page draws its own rounded corners; a translucent window and a clear page
// background let the desktop show through around them.
void round_card(const std::string& label, double) {
    (void)on_window(label, [](qt::WebWindow& w) {
        w.setAttribute(Qt::WA_TranslucentBackground);
        w.view()->page()->setBackgroundColor(Qt::transparent);
    });
}

void emit_to(const std::string& label, const std::string& event, const Json& payload) {
    if (label.empty()) return;
    qt::deliver_event(label, qs(event), qt::channel_pieces(qs(payload.dump())));
}

void emit_all(const std::string& event, const Json& payload) {
    qt::deliver_event({}, qs(event), qt::channel_pieces(qs(payload.dump())));
}

void message_box(const std::string& title, const std::string& text, const std::optional<std::string>& parent) {
    post_to_main([title, text, parent] {
        auto* box = new QMessageBox(QMessageBox::Information, qs(title), qs(text), QMessageBox::Ok, parent_widget(parent));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    });
}

void save_dialog(const std::optional<std::string>& parent, const std::string& proposed_name,
                 const std::string& start_folder, const std::vector<FileFilter>& filters,
                 std::function<void(std::optional<std::string>)> answered) {
    post_to_main([parent, proposed_name, start_folder, filters, answered = std::move(answered)]() mutable {
        QStringList parts;
        for (const auto& f : filters) {
            QStringList patterns;
            for (const auto& e : f.extensions) patterns << "*." + qs(e);
            parts << qs(f.name) + " (" + patterns.join(' ') + ")";
        }
        const QString proposed = QDir(qs(start_folder)).filePath(qs(proposed_name));
        auto* dialog = new QFileDialog(parent_widget(parent), QString(), proposed, parts.join(";;"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // A dialog that goes with its window never finishes; its caller still gets its answer.
        auto once = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(answered));
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, once](int result) {
            std::optional<std::string> chosen;
            const QStringList files = dialog->selectedFiles();
            if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
                chosen = files.front().toStdString();
            if (auto f = std::exchange(*once, nullptr)) f(std::move(chosen));
        });
        QObject::connect(dialog, &QObject::destroyed, [once] {
            if (auto f = std::exchange(*once, nullptr)) f(std::nullopt);
        });
        // Modal to its own window only: the other windows and the event loop go on meanwhile.
        dialog->open();
    });
}

std::optional<std::string> pick_folder(const std::optional<std::string>& parent, const std::string& start_folder) {
    std::optional<std::string> chosen;
    run_on_main([&] {
        const QFileInfo start(qs(start_folder));
        const QString from = !start_folder.empty() && start.isDir() ? start.absoluteFilePath() : QDir::homePath();
        const QString path = QFileDialog::getExistingDirectory(parent_widget(parent), QString(), from);
        if (!path.isEmpty()) chosen = path.toStdString();
    });
    return chosen;
}

void restart() {
    RESTART_ASKED.store(true);
    exit(0);
}

std::string shell_version() { return QT_VERSION_STR; }

void exit(int code) {
    // The loop's end runs the shell's clean-up in run(); without a loop it is done here.
    if (qApp && QMetaObject::invokeMethod(qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection)) return;
    lifetime::end_process(code);
}

}  // namespace molarix::shell
