#include "platform/json_strict.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace molarix::json_strict {
namespace {

// `known` empty: every key counts as known.
std::optional<nlohmann::json> read(std::string_view text, std::initializer_list<std::string_view> known) {
    using E = nlohmann::json::parse_event_t;
    // One frame per open object or array; the parser callback sees keys before their values.
    struct Frame {
        bool object = false;
        bool skipped = false;  // inside the value of a key the record does not know
        std::set<std::string> keys;
    };
    std::vector<Frame> open;
    bool next_skipped = false;  // for the value that follows the last key
    bool duplicate = false;
    auto known_key = [&](const std::string& key) {
        return known.size() == 0 || std::ranges::find(known, std::string_view(key)) != known.end();
    };
    auto callback = [&](int, E event, nlohmann::json& parsed) {
        switch (event) {
            case E::object_start:
            case E::array_start: {
                const bool skipped = open.empty() ? false : (open.back().object ? next_skipped : open.back().skipped);
                open.push_back({.object = event == E::object_start, .skipped = skipped, .keys = {}});
                break;
            }
            case E::object_end:
            case E::array_end: open.pop_back(); break;
            case E::key: {
                Frame& frame = open.back();
                const auto key = parsed.get<std::string>();
                if (!frame.skipped && !frame.keys.insert(key).second) duplicate = true;
                next_skipped = frame.skipped || (open.size() == 1 && !known_key(key));
                break;
            }
            default: break;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) { return read(text, {}); }

std::optional<nlohmann::json> parse_record(std::string_view text, std::initializer_list<std::string_view> known) {
    return read(text, known);
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_boolean()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& object, const char* key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

void read_into(const nlohmann::json& object, const char* key, bool& field, bool& ok) {
    if (const auto read = boolean(object, key, ok)) field = *read;
}

void read_into(const nlohmann::json& object, const char* key, std::string& field, bool& ok) {
    if (auto read = text(object, key, ok)) field = std::move(*read);
}

}  // namespace molarix::json_strict
