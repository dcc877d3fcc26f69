/*
 * Builds the list of strings to hide from a camera address and replaces them in outgoing text.
 * camera_secrets cuts out the user information and percent_decoded adds the unescaped forms; mask
 * then runs redact once per secret, longest first, each pass working on the result of the one
 * before.
 */
#include "microscope/secrets.h"

#include <algorithm>

namespace molarix::microscope {
namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there and be hex, else the percent sign stays as plain text: "%4A"
        // gives 4 * 16 + 10 = 74, the letter J, while "%4" and "%zz" pass unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string redact(std::string_view text, std::string_view key) {
    // An empty key would be found at every position without moving the search on, so the loop
    // below would never end.
    if (key.empty()) return std::string(text);
    std::string out;
    for (std::size_t at = 0;;) {
        const auto found = text.find(key, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at)).append(MASK);
        at = found + key.size();
    }
}

std::string mask(std::string_view text, std::vector<std::string> secrets) {
    std::ranges::sort(secrets, std::greater{}, &std::string::size);
    std::string out(text);
    for (const auto& secret : secrets) out = redact(out, secret);
    return out;
}

std::vector<std::string> camera_secrets(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view authority = address.substr(scheme_end + 3);
    // Cutting at the first of these marks keeps an @ in the path or query from being taken for the
    // end of the user information.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last @ counts, so a password with an unescaped @ stays whole.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    std::vector<std::string> found;
    const std::string_view password = colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1);
    for (const std::string_view part : {info, info.substr(0, colon), password}) {
        if (part.empty()) continue;
        found.emplace_back(part);
        found.push_back(percent_decoded(part));
    }
    std::erase_if(found, [](const std::string& s) { return s.empty(); });
    return found;
}

}  // namespace molarix::microscope
