#pragma once

// The bridge's short history, its log lines and its system notifications.

#include <string>

#include <nlohmann/json.hpp>

#include "xray/state.h"

namespace molarix::xray {

nlohmann::ordered_json to_json(const JournalEntry& entry);

// Never fails for the caller.
void record(XrayState& state, const std::string& file, const std::string& patient, const std::string& status,
            const std::string& message);
// Tells the bridge window to read the X-ray status again.
void announce_change();
// Only while the user has notifications switched on.
void notify(XrayState& state, const std::string& body);

}  // namespace molarix::xray
