#include "xray/seen.h"

#include "platform/json_strict.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "xray/files.h"

namespace molarix::xray {
namespace {

using Entries = std::map<std::string, SeenImage>;

// A damaged list is dropped whole: it only ever holds a second chance.
Entries read_entries(const XrayState& state) {
    Entries entries;
    const auto text = read_file(seen_file(state));
    if (!text) return entries;
    const auto value = json_strict::parse(*text);
    if (!value || !value->is_array()) return entries;
    for (const auto& item : *value) {
        if (!item.is_object()) continue;
        const auto path = item.find("path");
        const auto again = item.find("tried_again");
        if (path == item.end() || !path->is_string() || again == item.end() || !again->is_boolean()) continue;
        entries[path->get<std::string>()] = {.tried_again = again->get<bool>(), .busy = false};
    }
    return entries;
}

void write_entries(const XrayState& state, const Entries& entries) {
    auto list = nlohmann::json::array();
    for (const auto& [path, entry] : entries) list.push_back({{"path", path}, {"tried_again", entry.tried_again}});
    auto made = make_private_dir(seen_file(state).parent_path());
    if (made) made = replace_file(seen_file(state), list.dump());
    if (!made) log::warn("Рентген: не удалось сохранить список новых снимков: {}", made.error());
}

template <class Change>
void change(XrayState& state, Change work) {
    std::lock_guard lock(state.seen.mutex);
    auto& entries = state.seen.value;
    if (!entries) entries = read_entries(state);
    if (work(*entries)) write_entries(state, *entries);
}

}  // namespace

std::filesystem::path seen_file(const XrayState& state) { return state.data_dir / "xray" / "seen.json"; }

void remember_seen(XrayState& state, const std::filesystem::path& image) {
    // Paths go into JSON text; the imaging programs' own folders are UTF-8 on the systems they run on.
    if (!utf8::valid(image.native())) return;
    change(state, [&](Entries& entries) {
        auto [it, fresh] = entries.try_emplace(image.native());
        if (fresh) return true;
        const bool was_tried = it->second.tried_again;
        it->second.tried_again = false;  // written anew: a fresh chance
        return was_tried;
    });
}

void forget_seen(XrayState& state, const std::filesystem::path& image) {
    change(state, [&](Entries& entries) { return entries.erase(image.native()) > 0; });
}

void mark_seen_busy(XrayState& state, const std::filesystem::path& image) {
    change(state, [&](Entries& entries) {
        if (const auto it = entries.find(image.native()); it != entries.end()) it->second.busy = true;
        return false;
    });
}

std::vector<std::filesystem::path> take_leftover_seen(XrayState& state) {
    std::vector<std::filesystem::path> leftovers;
    change(state, [&](Entries& entries) {
        bool changed = false;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.busy) {
                ++it;
            } else if (it->second.tried_again) {
                it = entries.erase(it);
                changed = true;
            } else {
                it->second.tried_again = true;
                leftovers.emplace_back(it->first);
                changed = true;
                ++it;
            }
        }
        return changed;
    });
    return leftovers;
}

}  // namespace molarix::xray
