#pragma once

// Words of a peer (the terminal or the CRM server) bound before they reach an error text, the
// journal or the log: a refusal may carry megabytes, and the log keeps every line for a month.

#include <cstddef>
#include <string>
#include <string_view>

namespace molarix::terminal {

inline constexpr std::size_t PEER_TEXT_CHARS = 300;
inline constexpr std::string_view CUT_MARK = "… (обрезано)";

// `text` itself when it has at most `chars` characters; otherwise its first `chars` characters,
// cut between two UTF-8 sequences, followed by CUT_MARK.
std::string peer_text(std::string_view text, std::size_t chars = PEER_TEXT_CHARS);

}  // namespace molarix::terminal
