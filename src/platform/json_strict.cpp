#include "platform/json_strict.h"

#include <set>
#include <string>
#include <vector>

namespace molarix::json_strict {

std::optional<nlohmann::json> parse(std::string_view text) {
    // One set of seen keys per open object; the parser callback sees keys before their values.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start: seen.emplace_back(); break;
            case E::object_end: seen.pop_back(); break;
            case E::key:
                if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate) return std::nullopt;
    return value;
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

}  // namespace molarix::json_strict
