#include "platform/json_bounded.h"

namespace molarix::json_bounded {

bool within_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

namespace {

template <class Json>
Json parse_as(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so that whatever follows one
    // would go unread; JSON has no place for a raw NUL, not even inside a text.
    if (text.find('\0') != std::string_view::npos || !within_depth(text)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_as<nlohmann::json>(text); }
nlohmann::ordered_json parse_ordered(std::string_view text) { return parse_as<nlohmann::ordered_json>(text); }

}  // namespace molarix::json_bounded
