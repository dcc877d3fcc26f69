#include "xray/seen.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/json_strict.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "xray/files.h"
#include "xray/journal.h"
#include "xray/queue.h"
#include "xray/text.h"

namespace molarix::xray {
namespace {

using Entries = std::map<std::string, SeenImage>;
using Lock = std::unique_lock<std::mutex>;

// The longest a caller is held up by a slow disk. After that it goes on with a warning in the log,
// and its change stays with the writer.
constexpr auto FLUSH_LIMIT = std::chrono::seconds(5);

// Paths are bytes; one that is not UTF-8 cannot be a JSON text and goes as Base64 instead.
std::optional<std::string> entry_path(const nlohmann::json& item) {
    // If an entry has both forms, the text wins.
    if (const auto text = item.find("path"); text != item.end() && text->is_string()) return text->get<std::string>();
    if (const auto bytes = item.find("path_bytes"); bytes != item.end() && bytes->is_string())
        return base64::decode(bytes->get_ref<const std::string&>());
    return std::nullopt;
}

// A damaged list is dropped whole: it only ever holds a second chance.
Entries read_entries(const std::filesystem::path& file) {
    Entries entries;
    const auto text = read_file(file);
    if (!text) return entries;
    const auto value = json_strict::parse(*text);
    if (!value || !value->is_array()) return entries;
    for (const auto& item : *value) {
        if (!item.is_object()) continue;
        const auto path = entry_path(item);
        const auto again = item.find("tried_again");
        // Here only the faulty entry is skipped and the others stay. The queue file name is
        // optional and does not decide this.
        if (!path || path->empty() || again == item.end() || !again->is_boolean()) continue;
        // fresh and busy describe threads and events of the running process, so they are not in
        // the file and start from nothing.
        SeenImage image{.tried_again = again->get<bool>(), .queue_name = {}, .fresh = false, .busy = 0};
        if (const auto queued = item.find("queue_file"); queued != item.end() && queued->is_string())
            image.queue_name = queued->get<std::string>();
        entries[*path] = std::move(image);
    }
    return entries;
}

// busy and fresh are left out, which is why code that alters only those two need not call
// changed().
std::string entries_text(const Entries& entries) {
    auto list = nlohmann::json::array();
    for (const auto& [path, entry] : entries) {
        nlohmann::json item;
        // The check is needed because dump() throws on a string that is not valid UTF-8.
        if (utf8::valid(path)) item["path"] = path;
        else item["path_bytes"] = base64::encode(path);
        item["tried_again"] = entry.tried_again;
        if (!entry.queue_name.empty()) item["queue_file"] = entry.queue_name;
        list.push_back(std::move(item));
    }
    return list.dump();
}

std::expected<void, std::error_code> write_entries(const std::filesystem::path& file, const std::string& text) {
    auto made = make_private_dir(file.parent_path());
    if (made) made = replace_file(file, text);
    return made;
}

// Writes one batch with the lock let go; a failure goes into the journal once per run of them.
void write_out(XrayState& state, Lock& lock) {
    SeenRecord& seen = state.seen;
    const std::uint64_t upto = seen.changes;
    const std::string text = entries_text(*seen.images);
    const auto file = seen.file;
    lock.unlock();
    const auto written = write_entries(file, text);
    lock.lock();
    seen.written = std::max(seen.written, upto);
    seen.written_out.notify_all();
    const bool tell = !written && !std::exchange(seen.failing, true);
    if (written) seen.failing = false;
    if (!tell) return;
    lock.unlock();
    record(state, "", "", "error",
           fmt::format("не удалось сохранить список новых снимков: {} — снимки, не успевшие уйти в очередь, "
                       "могут потеряться при выходе из программы",
                       text::disk_reason(written.error())));
    lock.lock();
}

void write_loop(XrayState& state, std::stop_token stop) {
    SeenRecord& seen = state.seen;
    Lock lock(seen.mutex);
    for (;;) {
        // The condition is tested before sleeping, so a change made while write_out had the lock
        // released is found even though its notification reached no one. A stop request also ends
        // the wait, but pending changes are still written before the thread returns.
        seen.changed.wait(lock, stop, [&] { return seen.written != seen.changes; });
        if (seen.written == seen.changes) return;  // asked to end, and everything is out
        write_out(state, lock);
    }
}

// The caller must hold the mutex: the first call fills the map from disk, and the reference is
// into shared state.
Entries& entries(XrayState& state) {
    SeenRecord& seen = state.seen;
    if (!seen.images) seen.images = read_entries(seen_file(state));
    return *seen.images;
}

// One change to the file's content, for the writer to take.
void changed(XrayState& state, Lock& lock) {
    // Call this with the lock held and after altering the map, since the fallback below writes at
    // once. That fallback releases the lock for a while, so iterators into the list must not be
    // used afterwards.
    SeenRecord& seen = state.seen;
    seen.file = seen_file(state);
    ++seen.changes;
    // Started by the first change, so a run without changes has no writer thread. If starting
    // fails, the next change tries again.
    if (!seen.writer.joinable()) {
        try {
            seen.writer = std::jthread([&state](std::stop_token stop) { write_loop(state, stop); });
        } catch (const std::system_error&) {
            write_out(state, lock);  // no thread to spare: written by the caller
            return;
        }
    }
    seen.changed.notify_one();
}

void wait_written(SeenRecord& seen, Lock& lock) {
    // Fixed before waiting, so changes that others make meanwhile do not prolong it.
    const std::uint64_t upto = seen.changes;
    if (!seen.written_out.wait_for(lock, FLUSH_LIMIT, [&] { return seen.written >= upto; }))
        log::warn("Рентген: список новых снимков не сохранён за {} с", FLUSH_LIMIT.count());
}

// Leaves the list once nothing reads it, no change since waits to be taken up and its shot does
// not wait for the queue.
bool settled(Entries& list, Entries::iterator it) {
    if (it->second.busy > 0 || it->second.fresh || it->second.waiting) return false;
    list.erase(it);
    return true;
}

// One reason fewer to keep the image: a thread done with it (which waits until the file says
// so), or a report that found no image file.
void let_go(XrayState& state, const std::filesystem::path& image, bool thread_done) {
    Lock lock(state.seen.mutex);
    auto& list = entries(state);
    const auto it = list.find(image.native());
    if (it == list.end()) return;
    bool named = false;
    if (thread_done) {
        if (it->second.busy > 0) --it->second.busy;
        it->second.waiting = false;
        named = !std::exchange(it->second.queue_name, {}).empty();
    } else {
        it->second.fresh = false;
    }
    if (settled(list, it) || named) changed(state, lock);
    if (thread_done) wait_written(state.seen, lock);
}

}  // namespace

std::filesystem::path seen_file(const XrayState& state) { return state.data_dir / "xray" / "seen.json"; }

void remember_seen(XrayState& state, const std::filesystem::path& image) {
    Lock lock(state.seen.mutex);
    auto [it, fresh] = entries(state).try_emplace(image.native());
    it->second.fresh = true;
    // A repeated change to a listed image usually sets only fresh, which is not in the file, so it
    // causes no write.
    if (fresh || std::exchange(it->second.tried_again, false)) changed(state, lock);  // written anew: a fresh chance
}

// Belongs before the image is read: clearing fresh claims the changes so far, and one seen during
// the reading sets it again. Several threads may hold the same image, hence a count.
void mark_seen_busy(XrayState& state, const std::filesystem::path& image) {
    Lock lock(state.seen.mutex);
    if (const auto it = entries(state).find(image.native()); it != entries(state).end()) {
        ++it->second.busy;
        it->second.fresh = false;
    }
}

void note_seen_queue_file(XrayState& state, const std::filesystem::path& image, const std::string& queue_name) {
    Lock lock(state.seen.mutex);
    const auto it = entries(state).find(image.native());
    if (it == entries(state).end()) return;
    it->second.queue_name = queue_name;
    changed(state, lock);
    // Waits so that the name is normally on disk before the queue file appears. A crash between
    // the two steps then leaves a name without a file, and the image is taken up again.
    wait_written(state.seen, lock);
}

void settle_seen(XrayState& state, const std::filesystem::path& image) { let_go(state, image, true); }

void drop_seen(XrayState& state, const std::filesystem::path& image) { let_go(state, image, false); }

void seen_waits(XrayState& state, const std::filesystem::path& image, bool held) {
    Lock lock(state.seen.mutex);
    const auto it = entries(state).find(image.native());
    if (it == entries(state).end()) return;
    SeenImage& entry = it->second;
    if (!held && entry.busy > 0) --entry.busy;
    entry.waiting = true;
    entry.tried_again = false;
    entry.queue_name.clear();
    changed(state, lock);
}

void flush_seen(XrayState& state) {
    Lock lock(state.seen.mutex);
    wait_written(state.seen, lock);
}

bool seen_unwritten(XrayState& state) {
    Lock lock(state.seen.mutex);
    return state.seen.failing;
}

std::vector<std::filesystem::path> wait_seen_settled(XrayState& state, std::chrono::milliseconds bound) {
    SeenRecord& seen = state.seen;
    Lock lock(seen.mutex);
    // Left over from the last run and not taken up (the bridge is off): the file still has them.
    const auto pending = [](const SeenImage& image) { return image.busy > 0 || image.fresh || image.waiting; };
    seen.written_out.wait_for(lock, bound, [&] { return std::ranges::none_of(entries(state), pending, &Entries::value_type::second); });
    std::vector<std::filesystem::path> left;
    for (const auto& [path, image] : entries(state))
        if (pending(image)) left.emplace_back(path);
    return left;
}

Leftovers take_leftover_seen(XrayState& state) {
    Leftovers out;
    Lock lock(state.seen.mutex);
    auto& list = entries(state);
    const auto queue = queue_dir(state);
    bool any = false;
    for (auto it = list.begin(); it != list.end();) {
        SeenImage& image = it->second;
        std::error_code ec;
        if (image.busy > 0) {
            ++it;
            continue;
        }
        any = true;
        if (!image.queue_name.empty() && std::filesystem::exists(queue / image.queue_name, ec)) {
            it = list.erase(it);  // queued before the program ended: delivery has it
        } else if (image.tried_again) {
            out.given_up.emplace_back(it->first);
            it = list.erase(it);
        } else {
            image.tried_again = true;
            image.waiting = false;
            image.queue_name.clear();
            out.again.emplace_back(it->first);
            ++it;
        }
    }
    if (any) {
        changed(state, lock);
        wait_written(state.seen, lock);
    }
    return out;
}

}  // namespace molarix::xray
