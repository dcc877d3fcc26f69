#pragma once

#include <span>
#include <string_view>

namespace molarix {

// A file compiled into the program (see cmake/embed.py).
struct EmbeddedFile {
    std::string_view name;
    std::span<const unsigned char> data;
};

}  // namespace molarix
