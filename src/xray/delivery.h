#pragma once

// Sending queued shots to the CRM server: one delivery at a time, each settling its file's fate
// (removed, or kept for the next pass), the retry loop and the one-off flush.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "xray/exchange.h"
#include "xray/state.h"

namespace molarix::xray {

// What one upload's reply means for its queue file, the journal and the user.
struct Outcome {
    bool remove = false;
    std::string status;   // journal status word
    std::string message;  // journal message
    bool announce = false;  // a notification: the upload, or a final rejection
    bool operator==(const Outcome&) const = default;
};

Outcome classify(const std::expected<Reply, std::string>& reply);

// The notification body of an announced outcome for the shot labelled `label`.
std::string notification_body(const Outcome& outcome, const std::string& label);

// Sends one queue file and settles its fate; reports only through the queue folder, the journal
// and the notifications.
void deliver(XrayState& state, const std::filesystem::path& queue_file, http::Session* session = nullptr);

// One pass over the queue, oldest first, over one connection; a file whose delivery throws is
// left for the next pass while the others go on.
void deliver_queue(XrayState& state);

// The body of the process's one retry thread: a pass every retry interval, forever.
void start_retry_loop(XrayState& state);

// A single pass on a thread of its own; returns at once, or the reason the thread did not start.
std::expected<void, std::string> flush_queue(XrayState& state);

}  // namespace molarix::xray
