// The page channel's host object: calls bound to their page load, large arguments taken in
// pieces and put together off the UI thread, events to pages in pieces.
#include <QApplication>

#include "platform/qt/runtime.h"
#include "platform/tasks.h"

namespace molarix::shell::qt {
namespace {

// 256 Ki UTF-16 units per channel message: each one is parsed by the channel on the UI thread,
// so no single message holds it for long.
constexpr qsizetype PIECE_UNITS = qsizetype(1) << 18;
// What one window may have on its way in at once; beyond every argument a command accepts.
constexpr qint64 MAX_INCOMING_UNITS = qint64(512) << 20;

QString json_text(const std::expected<Json, std::string>& result) {
    return QString::fromStdString(result ? result->dump() : Json(result.error()).dump());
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

PageHost::PageHost(WebWindow* window, QObject* parent) : QObject(parent), window_(window) {}

void PageHost::new_load() {
    ++load_;
    incoming_.clear();
    incoming_bytes_ = 0;
}

PageHost::Reply PageHost::reply_to(const QString& token, int id) {
    return [self = QPointer<PageHost>(this), load = load_, token, id](std::expected<Json, std::string> result) {
        // Main-thread commands answer within the call; tasks hop back to the main thread.
        if (on_main_thread()) {
            if (self && self->load_ == load) emit self->reply(token, id, bool(result), json_text(result));
            return;
        }
        QString text = json_text(result);
        const bool ok = bool(result);
        post_to_main([self, load, token, id, ok, text = std::move(text)] {
            if (self && self->load_ == load) emit self->reply(token, id, ok, text);
        });
    };
}

QString PageHost::attach(const QString&) {
    new_load();
    Runtime& rt = runtime();
    const bool may_notify = rt.handlers.allowed && rt.handlers.allowed(window_->caller(), "shell:notification");
    return QString::fromStdString(may_notify ? known_notification_permission() : "denied");
}

void PageHost::ping(const QString& token, int id, const QString& json) { emit reply(token, id, true, json); }

void PageHost::call(const QString& token, int id, const QString& kind, const QString& name, const QString& args) {
    Args parsed = Args::parse(args.toStdString(), nullptr, false);
    if (parsed.is_discarded()) parsed = Args::object();
    dispatch(kind.toStdString(), name.toStdString(), std::move(parsed), reply_to(token, id));
}

void PageHost::dispatch(const std::string& kind, const std::string& name, Args args, Reply reply) {
    Runtime& rt = runtime();
    if (kind == "shell") {
        shell_operation(name, std::move(args), std::move(reply));
        return;
    }
    Invocation invocation{.caller = window_->caller(), .command = name, .args = std::move(args), .reply = reply};
    if (!rt.handlers.invoke || !rt.handlers.invoke(invocation))
        reply(std::unexpected("Command " + name + " not found"));
}

QString PageHost::begin(const QString&, int id, const QString& kind, const QString& name, int pieces, double length) {
    Runtime& rt = runtime();
    const std::string k = kind.toStdString(), n = name.toStdString();
    if (k != "command" && k != "shell") return QStringLiteral("Unknown call");
    // The permission sets and the command's own caller rule decide before a byte is taken.
    const Caller caller = window_->caller();
    std::optional<std::string> refused;
    if (k == "shell") {
        if (!rt.handlers.allowed || !rt.handlers.allowed(caller, "shell:" + n))
            refused = "Command shell:" + n + " not allowed by ACL";
    } else {
        refused = rt.handlers.admit ? rt.handlers.admit(caller, n) : "Command " + n + " not found";
    }
    if (refused) return QString::fromStdString(*refused);
    if (pieces < 2 || length < double(pieces - 1) * PIECE_UNITS / 2 || length > double(MAX_INCOMING_UNITS) ||
        incoming_bytes_ + qint64(length) > MAX_INCOMING_UNITS || incoming_.contains(id))
        return QStringLiteral("Arguments too large");
    Incoming in;
    in.kind = k;
    in.name = n;
    in.pieces = pieces;
    in.length = qint64(length);
    incoming_bytes_ += in.length;
    incoming_.emplace(id, std::move(in));
    return {};
}

bool PageHost::piece(const QString& token, int id, int index, const QString& text) {
    const auto it = incoming_.find(id);
    if (it == incoming_.end()) return false;
    Incoming& in = it->second;
    in.received += text.size();
    if (index != in.next || in.received > in.length) {
        incoming_bytes_ -= in.length;
        incoming_.erase(it);
        return false;
    }
    ++in.next;
    in.parts.push_back(text.toStdString());
    if (in.next < in.pieces) return true;
    Incoming whole = std::move(in);
    incoming_bytes_ -= whole.length;
    incoming_.erase(it);
    if (whole.received != whole.length) return false;
    assemble(std::move(whole), reply_to(token, id));
    return true;
}

// The whole argument is parsed on the pool; only the dispatch comes back to the UI thread, and
// only while the page load that sent it is still there.
void PageHost::assemble(Incoming incoming, Reply reply) {
    tasks::spawn([self = QPointer<PageHost>(this), load = load_, in = std::make_shared<Incoming>(std::move(incoming)),
                  reply = std::move(reply)] {
        std::string text;
        std::size_t size = 0;
        for (const auto& part : in->parts) size += part.size();
        text.reserve(size);
        for (auto& part : in->parts) {
            text += part;
            std::string().swap(part);
        }
        auto args = std::make_shared<Args>(Args::parse(text, nullptr, false));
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
        post_to_main([self, load, in, args, prepared, reply] {
            if (!self || self->load_ != load) return;
            if (*prepared) {
                deliver_page_event(self->window_->caller(), std::move(**prepared));
                reply(Json(nullptr));
                return;
            }
            self->dispatch(in->kind, in->name, std::move(*args), reply);
        });
    });
}

void PageHost::send_event(const QString& name, std::shared_ptr<const std::vector<QString>> pieces) {
    if (pieces->size() == 1) {
        emit event(name, pieces->front());
        return;
    }
    // One piece per turn of the event loop, each posting the next, so that calls and events of
    // every other window are served in between.
    const int serial = ++event_serial_;
    auto step = std::make_shared<std::function<void(std::size_t)>>();
    *step = [self = QPointer<PageHost>(this), load = load_, serial, name, pieces, weak = std::weak_ptr(step)](std::size_t i) {
        if (!self || self->load_ != load) return;
        emit self->event_piece(serial, int(i), int(pieces->size()), name, (*pieces)[i]);
        if (i + 1 < pieces->size())
            if (auto next = weak.lock()) post_to_main([next, i] { (*next)(i + 1); });
    };
    post_to_main([step] { (*step)(0); });
}

void deliver_event(const std::string& label, const QString& name, std::shared_ptr<const std::vector<QString>> pieces) {
    post_to_main([label, name, pieces = std::move(pieces)] {
        for (auto& [l, window] : runtime().windows)
            if (window && (label.empty() || l == label)) window->host()->send_event(name, pieces);
    });
}

}  // namespace molarix::shell::qt
