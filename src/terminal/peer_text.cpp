#include "terminal/peer_text.h"

namespace molarix::terminal {

std::string peer_text(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Continuation bytes belong to the character before them, so a cut never splits one.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        if (seen++ == chars) return std::string(text.substr(0, at)) + std::string(CUT_MARK);
    }
    return std::string(text);
}

}  // namespace molarix::terminal
