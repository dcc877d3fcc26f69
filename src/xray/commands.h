#pragma once

// What the X-ray tab asks of the bridge. The caller check is the command table's; each function
// here is one command's body and gives its result or the one text the page shows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "xray/settings.h"
#include "xray/state.h"

namespace molarix::xray {

struct XrayStatus {
    bool running = false;
    std::size_t queued = 0;
    std::vector<JournalEntry> journal;  // newest first
    nlohmann::ordered_json to_json() const;
};

inline constexpr std::size_t LABEL_LIMIT = 80;

// The code's ASCII letters and digits, upper-cased; an error unless exactly eight remain.
std::expected<std::string, std::string> normalize_code(std::string_view code);
// Trimmed, then cut to its first 80 characters.
std::string computer_label(std::string_view label);

bool paired(const XrayState& state);
XrayStatus status(XrayState& state);
// Switching on and off takes effect in the order asked: `asked` counts up with each request, and
// a switch asked before the last one that took effect is refused.
std::expected<XraySettings, std::string> disable(XrayState& state, std::uint64_t asked);
std::expected<void, std::string> retry_now(XrayState& state);
// Nothing when the user cancels. Blocks until the picker closes. The picker starts in the saved
// folder.
std::optional<std::string> pick_folder(const XrayState& state);
std::expected<XraySettings, std::string> enable(XrayState& state, const std::string& api_url, const XraySettings& wanted,
                                                std::uint64_t asked);
// The clinic's name as the server gave it, possibly empty.
std::expected<std::string, std::string> pair(XrayState& state, const std::string& api_url, std::string_view code,
                                             std::string_view label);

}  // namespace molarix::xray
