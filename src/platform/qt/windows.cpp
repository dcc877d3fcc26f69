// Windows with web views, their page channel and the program's own URL scheme.
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QFile>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>

#include <brotli/decode.h>

#include "platform/log.h"
#include "platform/qt/runtime.h"

namespace molarix::shell::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string mime_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html;charset=utf-8";
    if (name.ends_with(".png")) return "image/png";
    if (name.ends_with(".ico")) return "image/x-icon";
    if (name.ends_with(".svg")) return "image/svg+xml";
    if (name.ends_with(".js")) return "text/javascript;charset=utf-8";
    if (name.ends_with(".css")) return "text/css;charset=utf-8";
    return "application/octet-stream";
}

std::optional<QByteArray> brotli_decode(std::span<const unsigned char> input) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    QByteArray out;
    std::size_t available_in = input.size();
    const uint8_t* next_in = input.data();
    BrotliDecoderResult result;
    do {
        uint8_t buffer[1 << 16];
        std::size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(sizeof buffer - available_out));
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

QString bootstrap_with(const std::string& init_script) {
    Runtime& rt = runtime();
    if (rt.bootstrap_script.isEmpty()) {
        QFile channel(":/qtwebchannel/qwebchannel.js");
        QFile ours(":/molarix/bootstrap.js");
        if (channel.open(QIODevice::ReadOnly) && ours.open(QIODevice::ReadOnly))
            rt.bootstrap_script = QString::fromUtf8(channel.readAll()) + "\n" + QString::fromUtf8(ours.readAll());
        else
            log::error("page interface scripts are missing");
    }
    // One script keeps the order: the page interface first, then the window's own script.
#ifdef MOLARIX_TEST_HOOKS
    return "window.__molarix_test_hooks = true;\n" + rt.bootstrap_script + "\n" + qs(init_script);
#endif
    return rt.bootstrap_script + "\n" + qs(init_script);
}

bool trusted_test_host(const QUrl& url) {
    const auto& origin = runtime().config.trusted_test_origin;
    if (!origin) return false;
    const QUrl trusted(qs(*origin));
    return url.scheme() == trusted.scheme() && url.host() == trusted.host() && url.port() == trusted.port();
}

}  // namespace

std::optional<QByteArray> page_bytes(const std::string& name) {
    static std::map<std::string, QByteArray> cache;
    if (const auto it = cache.find(name); it != cache.end()) return it->second;
    for (const EmbeddedFile& f : runtime().config.pages) {
        if (f.name != name) continue;
        auto bytes = brotli_decode(f.data);
        if (bytes) cache[name] = *bytes;
        return bytes;
    }
    return std::nullopt;
}

QIcon embedded_icon(const std::string& name) {
    const auto bytes = page_bytes(name);
    if (!bytes) return {};
    QPixmap pixmap;
    pixmap.loadFromData(*bytes);
    return QIcon(pixmap);
}

QString page_url(const std::string& page) {
    if (page.find("://") != std::string::npos) return qs(page);
    return qs(runtime().config.scheme) + "://localhost/" + qs(page);
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    const std::string name = url.path().mid(1).toStdString();
    const auto bytes = url.host() == "localhost" ? page_bytes(name) : std::nullopt;
    if (!bytes || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(*bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(mime_type(name)), buffer);
}

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& e) {
        QWebEngineCertificateError error = e;
        if (trusted_test_host(error.url())) error.acceptCertificate();
    });
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        const auto policy = feature == Notifications ? PermissionGrantedByUser : PermissionDeniedByUser;
        setFeaturePermission(origin, feature, policy);
    });
}

QWidget* Page::owner() const {
    QWebEngineView* v = QWebEngineView::forPage(this);
    return v ? v->window() : nullptr;
}

// An alert must not hold the page: the box is shown and the script goes on.
void Page::javaScriptAlert(const QUrl&, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(runtime().config.product), text,
                                QMessageBox::Ok, owner());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

bool Page::javaScriptConfirm(const QUrl&, const QString& text) {
    return QMessageBox::question(owner(), QString::fromStdString(runtime().config.product),
                                 text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

WebWindow::WebWindow(const WindowSpec& spec) : spec_(spec) {
    Runtime& rt = runtime();
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(qs(spec.title));
    Qt::WindowFlags flags = Qt::Window;
    if (!spec.decorations) flags |= Qt::FramelessWindowHint;
    if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!spec.shadow) flags |= Qt::NoDropShadowWindowHint;
    setWindowFlags(flags);
    if (!spec.icon.empty()) setWindowIcon(embedded_icon(spec.icon));

    view_ = new QWebEngineView(this);
    auto* page = new Page(rt.profile, view_);
    view_->setPage(page);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    host_ = new PageHost(this, page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("molarix_host"), host_);
    page->setWebChannel(channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("molarix"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bootstrap_with(spec.init_script));
    page->scripts().insert(script);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    if (spec.min) setMinimumSize(spec.min->width, spec.min->height);
    if (spec.resizable)
        resize(spec.inner.width, spec.inner.height);
    else
        setFixedSize(spec.inner.width, spec.inner.height);
    if (spec.centered) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
#ifdef MOLARIX_TEST_HOOKS
    // The start-up benchmark times the program by this line.
    connect(page, &QWebEnginePage::loadFinished, this, [label = spec.label](bool ok) {
        if (ok) log::info("window {} loaded", label);
    });
#endif
    view_->setUrl(QUrl(page_url(spec.page)));
    if (spec.visible) show();
}

WebWindow::~WebWindow() = default;

Caller WebWindow::caller() const { return {spec_.label, view_->page()->url().toString().toStdString()}; }

void WebWindow::closeEvent(QCloseEvent* event) {
    Runtime& rt = runtime();
    if (rt.handlers.window_event && rt.handlers.window_event(spec_.label, WindowEvent::CloseRequested)) {
        event->ignore();
        return;
    }
    event->accept();
    destroy_now();
}

void WebWindow::destroy_now() {
    if (destroyed_) return;
    destroyed_ = true;
    Runtime& rt = runtime();
    rt.windows.erase(spec_.label);
    hide();
    deleteLater();
    if (rt.handlers.window_event) rt.handlers.window_event(spec_.label, WindowEvent::Destroyed);
}

PageHost::PageHost(WebWindow* window, QObject* parent) : QObject(parent), window_(window) {}

void PageHost::answer(int id, const std::expected<Json, std::string>& result) {
    if (result)
        emit reply(id, true, QString::fromStdString(result->dump()));
    else
        emit reply(id, false, QString::fromStdString(Json(result.error()).dump()));
}

void PageHost::ping(int id, const QString& json) { emit reply(id, true, json); }

void PageHost::call(int id, const QString& kind, const QString& name, const QString& args) {
    Runtime& rt = runtime();
    Args parsed = Args::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) parsed = Args::object();
    if (kind == QLatin1String("shell")) {
        shell_operation(id, name.toStdString(), parsed);
        return;
    }
    QPointer<PageHost> self(this);
    Invocation invocation{
        .caller = window_->caller(),
        .command = name.toStdString(),
        .args = std::move(parsed),
        .reply =
            [self, id](std::expected<Json, std::string> result) {
                // Main-thread commands answer within the call; tasks hop back to the main thread.
                if (on_main_thread()) {
                    if (self) self->answer(id, result);
                    return;
                }
                post_to_main([self, id, result = std::move(result)] {
                    if (self) self->answer(id, result);
                });
            },
    };
    if (!rt.handlers.invoke || !rt.handlers.invoke(invocation))
        answer(id, std::unexpected("Command " + invocation.command + " not found"));
}

void PageHost::shell_operation(int id, const std::string& name, const Args& args) {
    Runtime& rt = runtime();
    const Caller caller = window_->caller();
    if (!rt.handlers.allowed || !rt.handlers.allowed(caller, "shell:" + name)) {
        answer(id, std::unexpected("Command shell:" + name + " not allowed by ACL"));
        return;
    }
    auto text = [&](const char* key) {
        const auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (name == "log") {
        const std::string level = text("level");
        const auto lvl = level == "error" ? log::Level::Error
                         : level == "warn" ? log::Level::Warn
                         : level == "debug" ? log::Level::Debug
                                            : log::Level::Info;
        log::write(lvl, text("message"));
        answer(id, Json(nullptr));
    } else if (name == "emit") {
        const auto payload = args.contains("payload") ? args["payload"] : Args(nullptr);
        if (rt.handlers.page_event) rt.handlers.page_event(caller, text("event"), payload.dump());
        answer(id, Json(nullptr));
    } else if (name == "listen") {
        answer(id, Json(nullptr));
    } else if (name == "open") {
        const std::string url = text("url");
        const bool allowed_scheme = url.starts_with("mailto:") || url.starts_with("tel:") ||
                                    url.starts_with("http://") || url.starts_with("https://");
        if (!allowed_scheme) {
            answer(id, std::unexpected(std::string("Not allowed to open this address")));
            return;
        }
        auto opened = open_with_default(url);
        answer(id, opened ? std::expected<Json, std::string>(Json(nullptr)) : std::unexpected(opened.error()));
    } else if (name == "window") {
        const std::string op = text("op");
        const std::string label = window_->label();
        std::expected<void, std::string> done;
        if (op == "close") done = close_window(label);
        else if (op == "hide") done = hide_window(label);
        else if (op == "show") done = show_window(label);
        else if (op == "minimize") window_->showMinimized();
        else done = std::unexpected("unknown window operation");
        answer(id, done ? std::expected<Json, std::string>(Json(nullptr)) : std::unexpected(done.error()));
    } else {
        answer(id, std::unexpected("Command shell:" + name + " not found"));
    }
}

}  // namespace molarix::shell::qt
