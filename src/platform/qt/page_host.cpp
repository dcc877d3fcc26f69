// The page channel's host object: calls bound to the document that made them and admitted before
// a byte of their argument is read, large arguments taken in bounded pieces and put together off
// the UI thread, events to the documents that listen for them.
#include <algorithm>
#include <cmath>

#include "platform/json_bounded.h"
#include "platform/log.h"
#include "platform/qt/runtime.h"
#include "platform/tasks.h"

namespace molarix::shell::qt {
namespace {

// 256 Ki UTF-16 units per channel message: the toolkit parses each one on the UI thread before
// any of our code runs, so no single message may hold it for long. The page interface's script
// cuts to the same size.
constexpr qsizetype PIECE_UNITS = qsizetype(1) << 18;
// Arguments up to this size are parsed at once, in well under a millisecond; larger ones on the
// task pool.
constexpr qsizetype INLINE_UNITS = qsizetype(1) << 14;
// What one window may have on its way in at once: the largest argument a command takes (a 64 MiB
// download as Base64, about 89.5 Mi characters) with room for the rest of its call.
constexpr qint64 MAX_INCOMING_UNITS = qint64(96) << 20;
// A large argument whose next piece has not come for this long is given up.
constexpr std::chrono::milliseconds QUIET_TIME{30'000};
constexpr qsizetype MAX_TOKEN_UNITS = 64;
// A scheme, a host name of at most 253 characters and a port.
constexpr qsizetype MAX_ORIGIN_UNITS = 300;
// Event messages on their way to one document, in UTF-16 units: a few pieces. More wait here,
// up to MAX_WAITING_EVENT_UNITS (an event alone may be larger: one can be as large as an
// argument); beyond that a window that does not take its events loses them.
constexpr qint64 MAX_EVENT_UNITS = qint64(1) << 20;
constexpr qint64 MAX_WAITING_EVENT_UNITS = qint64(8) << 20;
constexpr qint64 EVENT_MESSAGE_COST = 64;
// No command or operation name comes near it.
constexpr qsizetype MAX_NAME_UNITS = 256;

QString json_text(const std::expected<Json, std::string>& result) {
    return QString::fromStdString(result ? result->dump() : Json(result.error()).dump());
}

// The origin an address names, written as the engine writes a document's origin.
QString address_origin(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return {};
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(':')) host = '[' + host + ']';
    QString origin = url.scheme() + "://" + host;
    const int standard = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
    if (url.port() != -1 && url.port() != standard) origin += ':' + QString::number(url.port());
    return origin;
}

}  // namespace

std::shared_ptr<const std::vector<QString>> channel_pieces(const QString& text) {
    auto pieces = std::make_shared<std::vector<QString>>();
    if (text.size() <= PIECE_UNITS) {
        pieces->push_back(text);
        return pieces;
    }
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = std::min(at + PIECE_UNITS, text.size());
        if (end < text.size() && text.at(end - 1).isHighSurrogate()) --end;
        pieces->push_back(text.mid(at, end - at));
        at = end;
    }
    return pieces;
}

PageHost::PageHost(WebWindow* window, QObject* parent)
    : QObject(parent), window_(window), quiet_(new QTimer(this)), log_report_(new QTimer(this)) {
    quiet_->setSingleShot(true);
    connect(quiet_, &QTimer::timeout, this, &PageHost::drop_quiet);
    log_report_->setSingleShot(true);
    connect(log_report_, &QTimer::timeout, this, &PageHost::report_dropped_lines);
}

Caller PageHost::caller() const {
    Caller c = window_->caller();
    if (origin_.isEmpty() || origin_ != address_origin(QUrl(QString::fromStdString(c.url)))) c.url.clear();
    return c;
}

QString PageHost::grants_json(const Caller& caller) const {
    Runtime& rt = runtime();
    Json shell = Json::array();
    for (const std::string_view op : SHELL_OPERATIONS)
        if (rt.handlers.allowed && rt.handlers.allowed(caller, "shell:" + std::string(op))) shell.push_back(op);
    Json commands = Json::object();
    if (rt.handlers.command_names && rt.handlers.admit)
        for (const std::string& name : rt.handlers.command_names()) {
            const auto refused = rt.handlers.admit(caller, name);
            commands[name] = refused ? Json(*refused) : Json(nullptr);
        }
    const bool may_notify = rt.handlers.allowed && rt.handlers.allowed(caller, "shell:notification");
#ifdef MOLARIX_TEST_HOOKS
    constexpr bool ping = true;
#else
    constexpr bool ping = false;
#endif
    const Json state = {{"permission", may_notify ? known_notification_permission() : "denied"},
                        {"shell", std::move(shell)},
                        {"commands", std::move(commands)},
                        {"ping", ping}};
    return QString::fromStdString(state.dump());
}

// Answers go out with the token of the document that asked, and only while that document is the
// window's: the interface's script of any later document drops a token not its own as well.
PageHost::Reply PageHost::reply_to(const QString& token, int id) {
    return [self = QPointer<PageHost>(this), token, id](std::expected<Json, std::string> result) {
        // Main-thread commands answer within the call; tasks hop back to the main thread.
        if (on_main_thread()) {
            if (self && self->token_ == token) emit self->reply(token, id, bool(result), json_text(result));
            return;
        }
        QString text = json_text(result);
        const bool ok = bool(result);
        post_to_main([self, token, id, ok, text = std::move(text)] {
            if (self && self->token_ == token) emit self->reply(token, id, ok, text);
        });
    };
}

void PageHost::attach(const QString& token, const QString& origin) {
    if (token.isEmpty() || token.size() > MAX_TOKEN_UNITS || origin.size() > MAX_ORIGIN_UNITS) return;
    // A new document: what the one before had on its way in or out, listened for, or waiting
    // for a dialog, is gone.
    token_ = token;
    origin_ = origin;
    incoming_.clear();
    incoming_units_ = 0;
    quiet_->stop();
    listening_.clear();
    events_.clear();
    events_waiting_units_ = 0;
    events_sent_.clear();
    events_sent_units_ = 0;
    events_dropped_ = false;
    dialogs_.clear();
    emit attached(token, grants_json(caller()));
}

void PageHost::ping(const QString& token, int id, const QString& json) {
    if (token != token_) return;
#ifdef MOLARIX_TEST_HOOKS
    if (json.size() > PIECE_UNITS) emit reply(token, id, false, json_text(std::unexpected(std::string("Arguments too large"))));
    else emit reply(token, id, true, json);
#else
    (void)json;
    emit reply(token, id, false, json_text(std::unexpected(std::string("Invalid call"))));
#endif
}

void PageHost::seen(const QString& token) {
    if (token != token_ || events_sent_.empty()) return;
    events_sent_units_ -= events_sent_.front();
    events_sent_.pop_front();
    send_events();
}

// The permission sets, and for a command its table entry and caller rule: asked before any of
// the argument is read.
std::optional<std::string> PageHost::admission(const std::string& kind, const std::string& name) const {
    Runtime& rt = runtime();
    const Caller caller = this->caller();
    if (kind == "shell") {
        if (!rt.handlers.allowed || !rt.handlers.allowed(caller, "shell:" + name))
            return "Command shell:" + name + " not allowed by ACL";
        return std::nullopt;
    }
    if (kind == "command") return rt.handlers.admit ? rt.handlers.admit(caller, name) : "Command " + name + " not found";
    return "Unknown call";
}

// A call's kind and name as the page sent them: bounded, then admitted as above.
std::optional<std::string> PageHost::admit_call(const QString& kind, const QString& name, std::string& k,
                                                std::string& n) const {
    if (kind.size() > MAX_NAME_UNITS || name.size() > MAX_NAME_UNITS) return "Unknown call";
    k = kind.toStdString();
    n = name.toStdString();
    return admission(k, n);
}

void PageHost::call(const QString& token, int id, const QString& kind, const QString& name, const QString& args) {
    // Only the document in the window now has anyone to answer.
    if (token != token_) return;
    Reply reply = reply_to(token, id);
    if (args.size() > PIECE_UNITS) {
        reply(std::unexpected(std::string("Arguments too large")));
        return;
    }
    std::string k, n;
    if (auto refused = admit_call(kind, name, k, n)) {
        reply(std::unexpected(std::move(*refused)));
        return;
    }
    if (args.size() > INLINE_UNITS) {
        Incoming whole;
        whole.kind = k;
        whole.name = n;
        whole.parts.push_back(args);
        assemble(std::move(whole), std::move(reply));
        return;
    }
    Args parsed = json_bounded::parse(args.toStdString());
    if (parsed.is_discarded()) {
        reply(std::unexpected(std::string("invalid arguments")));
        return;
    }
    dispatch(k, n, std::move(parsed), std::move(reply));
}

void PageHost::dispatch(const std::string& kind, const std::string& name, Args args, Reply reply) {
    Runtime& rt = runtime();
    if (kind == "shell") {
        shell_operation(name, std::move(args), std::move(reply));
        return;
    }
    Invocation invocation{.caller = caller(), .command = name, .args = std::move(args), .reply = reply};
    if (!rt.handlers.invoke || !rt.handlers.invoke(invocation))
        reply(std::unexpected("Command " + name + " not found"));
}

void PageHost::begin(const QString& token, int id, const QString& kind, const QString& name, int pieces, double length) {
    if (token != token_) return;
    Reply reply = reply_to(token, id);
    std::string k, n;
    // The permission sets and the command's own caller rule decide before a byte is taken.
    if (auto refused = admit_call(kind, name, k, n)) {
        reply(std::unexpected(std::move(*refused)));
        return;
    }
    // Every piece but the last is full (less a unit where a surrogate pair would be cut).
    if (!std::isfinite(length) || pieces < 2 || length <= double(pieces - 1) * (PIECE_UNITS - 1) || length > double(pieces) * PIECE_UNITS ||
        length > double(MAX_INCOMING_UNITS - incoming_units_) || incoming_.contains(id)) {
        reply(std::unexpected(std::string("Arguments too large")));
        return;
    }
    Incoming in;
    in.kind = k;
    in.name = n;
    in.pieces = pieces;
    in.length = qint64(length);
    in.last = std::chrono::steady_clock::now();
    in.parts.reserve(std::size_t(pieces));
    incoming_units_ += in.length;
    incoming_.emplace(id, std::move(in));
    if (!quiet_->isActive()) quiet_->start(QUIET_TIME);
    emit taken(token, id);
}

void PageHost::piece(const QString& token, int id, int index, const QString& text) {
    if (token != token_) return;
    const auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    Incoming& in = it->second;
    if (index != in.next || text.size() > PIECE_UNITS || in.received + text.size() > in.length) {
        drop(id, "its pieces came out of order or too large");
        return;
    }
    in.received += text.size();
    in.last = std::chrono::steady_clock::now();
    ++in.next;
    in.parts.push_back(text);  // shared, not copied
    if (in.next < in.pieces) {
        emit taken(token, id);
        return;
    }
    Incoming whole = std::move(in);
    incoming_units_ -= whole.length;
    incoming_.erase(it);
    if (whole.received != whole.length) {
        reply_to(token, id)(std::unexpected(std::string("The call was interrupted")));
        return;
    }
    assemble(std::move(whole), reply_to(token, id));
}

void PageHost::drop(int id, const char* why) {
    const auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    log::warn("page call {} in window {}: argument given up, {}", it->second.name, window_->label(), why);
    incoming_units_ -= it->second.length;
    incoming_.erase(it);
    reply_to(token_, id)(std::unexpected(std::string("The call was interrupted")));
}

void PageHost::drop_quiet() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> stalled;
    auto oldest = now;
    for (const auto& [id, in] : incoming_) {
        if (now - in.last >= QUIET_TIME) stalled.push_back(id);
        else oldest = std::min(oldest, in.last);
    }
    for (int id : stalled) drop(id, "its pieces stopped coming");
    if (!incoming_.empty())
        quiet_->start(std::chrono::duration_cast<std::chrono::milliseconds>(QUIET_TIME - (now - oldest)) +
                      std::chrono::milliseconds(1));
}

// The whole argument is put together and parsed on the pool; only the dispatch comes back to the
// UI thread, and only while the document that sent it is still the window's.
void PageHost::assemble(Incoming incoming, Reply reply) {
    tasks::spawn([self = QPointer<PageHost>(this), token = token_, in = std::make_shared<Incoming>(std::move(incoming)),
                  reply = std::move(reply)] {
        std::string text;
        std::size_t size = 0;
        for (const auto& part : in->parts) size += std::size_t(part.size());
        text.reserve(size);
        for (auto& part : in->parts) {
            text += part.toStdString();
            part = QString();
        }
        auto args = std::make_shared<Args>(json_bounded::parse(text));
        std::string().swap(text);
        if (args->is_discarded()) {
            reply(std::unexpected(std::string("invalid arguments")));
            return;
        }
        auto prepared = std::make_shared<std::optional<PreparedEvent>>();
        if (in->kind == "shell" && (in->name == "emit" || in->name == "emit_to")) {
            auto event = prepare_event(in->name, *args);
            if (!event) {
                reply(std::unexpected(event.error()));
                return;
            }
            *prepared = std::move(*event);
        }
        post_to_main([self, token, in, args, prepared, reply] {
            if (!self || self->token_ != token) return;
            if (*prepared) {
                if (auto refused = self->admission(in->kind, in->name)) {
                    reply(std::unexpected(std::move(*refused)));
                    return;
                }
                deliver_page_event(self->caller(), std::move(**prepared));
                reply(Json(nullptr));
                return;
            }
            self->dispatch(in->kind, in->name, std::move(*args), reply);
        });
    });
}

void PageHost::send_event(const QString& name, std::shared_ptr<const std::vector<QString>> pieces) {
    if (token_.isEmpty() || !listening_.contains(name)) return;
    qint64 units = 0;
    for (const QString& piece : *pieces) units += piece.size();
    if (!events_.empty() && events_waiting_units_ + units > MAX_WAITING_EVENT_UNITS) {
        if (!events_dropped_)
            log::warn("events to window {} dropped: its page has not taken the ones before", window_->label());
        events_dropped_ = true;
        return;
    }
    const int count = int(pieces->size());
    const int serial = count > 1 ? ++event_serial_ : 0;
    for (int i = 0; i < count; ++i) events_.push_back({serial, i, count, name, pieces});
    events_waiting_units_ += units;
    send_events();
}

// Sends what fits in what the document may have on its way; its acknowledgements send the
// rest, so that calls and events of every other window are served in between.
void PageHost::send_events() {
    while (!events_.empty()) {
        const EventMessage& m = events_.front();
        const QString& text = (*m.pieces)[std::size_t(m.index)];
        const qint64 units = EVENT_MESSAGE_COST + m.name.size() + text.size();
        if (events_sent_units_ > 0 && events_sent_units_ + units > MAX_EVENT_UNITS) return;
        if (m.serial == 0) emit event(token_, m.name, text);
        else emit event_piece(token_, m.serial, m.index, m.count, m.name, text);
        events_sent_.push_back(units);
        events_sent_units_ += units;
        events_waiting_units_ -= text.size();
        events_.pop_front();
    }
    events_dropped_ = false;
}

void deliver_event(const std::string& label, const QString& name, std::shared_ptr<const std::vector<QString>> pieces) {
    post_to_main([label, name, pieces = std::move(pieces)] {
        for (auto& [l, window] : runtime().windows)
            if (window && (label.empty() || l == label)) window->host()->send_event(name, pieces);
    });
}

}  // namespace molarix::shell::qt
