// Windows with web views, their page channel and the program's own URL scheme.
#include <QApplication>
#include <QBuffer>
#include <QChildEvent>
#include <QCloseEvent>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "platform/log.h"
#include "platform/qt/runtime.h"
#include "platform/tasks.h"

namespace molarix::shell::qt {
namespace {

constexpr int FIRST_PAGE_HEAD_START_MS = 1000;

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

// The script world of the page interface's own half and its channel: no script of the page runs
// there, so none can reach the channel or read what goes over it.
constexpr quint32 CHANNEL_WORLD = QWebEngineScript::ApplicationWorld;

QString resource_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log::error("page interface script {} is missing", path.toStdString());
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

const QString& channel_script() {
    Runtime& rt = runtime();
    if (rt.channel_script.isEmpty())
        rt.channel_script = resource_text(":/qtwebchannel/qwebchannel.js") + "\n" + resource_text(":/molarix/page_channel.js");
    return rt.channel_script;
}

// One script in the page's world keeps the order: the page interface first, then the window's
// own script.
QString page_script_with(const std::string& init_script) {
    Runtime& rt = runtime();
    if (rt.page_script.isEmpty()) rt.page_script = resource_text(":/molarix/bootstrap.js");
#ifdef MOLARIX_TEST_HOOKS
    return "window.__molarix_test_hooks = true;\n" + rt.page_script + "\n" + qs(init_script);
#endif
    return rt.page_script + "\n" + qs(init_script);
}

QWebEngineScript document_script(const QString& name, quint32 world, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    return script;
}

bool trusted_test_host(const QUrl& url) {
    const auto& origin = runtime().config.trusted_test_origin;
    if (!origin) return false;
    const QUrl trusted(qs(*origin));
    return url.scheme() == trusted.scheme() && url.host() == trusted.host() && url.port() == trusted.port();
}

// Keeps dragged files away from a page whose window has the shell's own drop handling: the web
// view's inner widgets, made later, are watched as they come.
class DropGuard : public QObject {
public:
    using QObject::QObject;
    void watch(QObject* object) {
        object->installEventFilter(this);
        for (QObject* child : object->children()) watch(child);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ChildAdded:
                watch(static_cast<QChildEvent*>(event)->child());
                return false;
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                event->ignore();
                return true;
            default:
                return false;
        }
    }
};

// The brand image is a large PNG whose decoding takes a good part of the start's own work on the
// main thread. It is decoded on a worker instead, and the toolkit waits for the pixels only when it
// first draws them: when the main window is first shown, or when a tray host asks for the icon.
class DecodedLater final : public QIconEngine {
public:
    explicit DecodedLater(std::shared_future<QImage> image) : image_(std::move(image)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return icon().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override { return icon().availableSizes(mode, state); }
    // Asked as soon as the icon is set: an image still being decoded counts as present.
    bool isNull() override {
        return image_.wait_for(std::chrono::seconds(0)) == std::future_status::ready && icon().isNull();
    }
    QIconEngine* clone() const override { return new DecodedLater(image_); }

private:
    const QIcon& icon() {
        if (!icon_) icon_ = QIcon(QPixmap::fromImage(image_.get()));
        return *icon_;
    }
    std::shared_future<QImage> image_;
    std::optional<QIcon> icon_;
};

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
    // The same brand image serves several windows and the tray: decoded once.
    static std::map<std::string, QIcon> cache;
    if (const auto it = cache.find(name); it != cache.end()) return it->second;
    const auto file = std::ranges::find(runtime().config.pages, name, &EmbeddedFile::name);
    if (file == runtime().config.pages.end()) return {};
    auto decoded = std::make_shared<std::promise<QImage>>();
    QIcon icon(new DecodedLater(decoded->get_future().share()));
    tasks::spawn([decoded, data = file->data] {
        const auto bytes = brotli_decode(data);
        decoded->set_value(bytes ? QImage::fromData(*bytes) : QImage());
    });
    return cache[name] = icon;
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
    // A page alerting in a loop gets a few boxes, not thousands.
    constexpr int MAX_OPEN_ALERTS = 3;
    if (open_alerts_ >= MAX_OPEN_ALERTS) {
        if (!alerts_dropped_) log::warn("alerts of a page dropped while {} of its boxes are open", open_alerts_);
        alerts_dropped_ = true;
        return;
    }
    ++open_alerts_;
    auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(runtime().config.product), text,
                                QMessageBox::Ok, owner());
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QObject::destroyed, this, [this] {
        if (--open_alerts_ == 0) alerts_dropped_ = false;
    });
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
    if (spec.skip_taskbar) flags |= Qt::Tool;
    setWindowFlags(flags);
    if (!spec.icon.empty()) setWindowIcon(embedded_icon(spec.icon));

    view_ = new QWebEngineView(this);
    auto* page = new Page(rt.profile, view_);
    view_->setPage(page);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    host_ = new PageHost(this, page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("molarix_host"), host_);
    page->setWebChannel(channel, CHANNEL_WORLD);
    page->scripts().insert(document_script(QStringLiteral("molarix-channel"), CHANNEL_WORLD, channel_script()));
    page->scripts().insert(
        document_script(QStringLiteral("molarix"), QWebEngineScript::MainWorld, page_script_with(spec.init_script)));

    // Files dropped on a window whose drops the shell keeps are not handed to its page (which
    // would otherwise navigate away to them).
    if (spec.file_drop) (new DropGuard(this))->watch(view_);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { show_context_menu(at); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    if (spec.min) setMinimumSize(spec.min->width, spec.min->height);
    if (spec.resizable)
        fit(QSize(spec.inner.width, spec.inner.height), spec.centered);
    else
        setFixedSize(spec.inner.width, spec.inner.height);
    if (!spec.resizable) place(spec.centered);
#ifdef MOLARIX_TEST_HOOKS
    // The start-up benchmark times the program by this line.
    connect(page, &QWebEnginePage::loadFinished, this, [label = spec.label](bool ok) {
        if (ok) log::info("window {} loaded", label);
    });
#endif
    start_page(QUrl(page_url(spec.page)));
    if (spec.visible) show();
}

WebWindow::~WebWindow() = default;

// The first declared window (the splash card) is what the user sees while the program starts:
// a window built while its page is still loading starts its own page once that one has loaded,
// or a second later at the latest, so that the two do not compete.
void WebWindow::start_page(const QUrl& url) {
    Runtime& rt = runtime();
    if (!rt.first_page_claimed) {
        rt.first_page_claimed = true;
        rt.first_page = this;
        connect(view_->page(), &QWebEnginePage::loadFinished, this, [] { runtime().first_page = nullptr; },
                Qt::SingleShotConnection);
        view_->setUrl(url);
        return;
    }
    if (!rt.first_page) {
        view_->setUrl(url);
        return;
    }
    auto start = [view = QPointer<QWebEngineView>(view_), url] {
        if (view && view->url().isEmpty()) view->setUrl(url);
    };
    connect(rt.first_page->view()->page(), &QWebEnginePage::loadFinished, view_, start, Qt::SingleShotConnection);
    QTimer::singleShot(FIRST_PAGE_HEAD_START_MS, view_, start);
}

// Only the editing actions of the web view's menu, and the inspector where the window has its
// developer tools on: navigation, saving and page source do nothing useful here.
void WebWindow::show_context_menu(const QPoint& at) {
    static const QWebEnginePage::WebAction KEPT[] = {QWebEnginePage::Undo,  QWebEnginePage::Redo,
                                                     QWebEnginePage::Cut,   QWebEnginePage::Copy,
                                                     QWebEnginePage::Paste, QWebEnginePage::SelectAll};
    QMenu* menu = view_->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWebEnginePage* page = view_->page();
    for (QAction* action : menu->actions()) {
        const bool kept = std::ranges::any_of(KEPT, [&](auto a) { return page->action(a) == action; }) ||
                          (spec_.devtools && page->action(QWebEnginePage::InspectElement) == action);
        if (!kept) menu->removeAction(action);
    }
    while (!menu->actions().isEmpty() && menu->actions().front()->isSeparator()) menu->removeAction(menu->actions().front());
    if (std::ranges::none_of(menu->actions(), [](QAction* a) { return !a->isSeparator() && a->isEnabled(); })) {
        delete menu;
        return;
    }
    menu->popup(view_->mapToGlobal(at));
}

namespace {

constexpr int SETTLE_MS = 1500;

// The frame's widths as the window manager drew them; none before it has framed the window.
QMargins frame_margins(const QWidget& w) {
    const QRect frame = w.frameGeometry();
    const QRect inner = w.geometry();
    const QMargins m(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                     frame.bottom() - inner.bottom());
    return m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0 ? QMargins() : m;
}

// Moves `frame` onto `area`; a frame larger than the area (a minimum size above the screen's)
// keeps its top-left corner, with the title bar, on it.
QRect onto(QRect frame, const QRect& area) {
    frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
    frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
    return frame;
}

}  // namespace

QScreen* WebWindow::shown_on() const { return screen() ? screen() : QGuiApplication::primaryScreen(); }

void WebWindow::fit(QSize wanted, bool centre) {
    if (QScreen* s = shown_on())
        wanted = wanted.boundedTo(s->availableGeometry().size().shrunkBy(frame_margins(*this)));
    resize(wanted.expandedTo(minimumSize()));
    place(centre);
}

// Only ever makes the window smaller: a size the user chose that fits stays.
void WebWindow::place(bool centre) {
    QScreen* screen = shown_on();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QMargins margins = frame_margins(*this);
    const QSize inner = size().boundedTo(area.size().shrunkBy(margins)).expandedTo(minimumSize());
    if (inner != size()) resize(inner);
    QRect frame(frameGeometry().topLeft(), size().grownBy(margins));
    if (centre) frame.moveCenter(area.center());
    frame = onto(frame, area);
    if (frame.topLeft() != pos()) move(frame.topLeft());
}

void WebWindow::settle() {
    if (settling_ && isVisible()) place(false);
}

void WebWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    settling_ = true;
    QTimer::singleShot(SETTLE_MS, this, [this] { settling_ = false; });
}

void WebWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    settle();
}

void WebWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    settle();
}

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

}  // namespace molarix::shell::qt
