#pragma once

// A double of the bridge's file layer (xray/files.h), linked instead of the real one: it fails
// the writes or removals under a chosen folder with a chosen error, as a full, read-only or
// failing disk does, and otherwise does what the real layer does.

#include <filesystem>
#include <system_error>

namespace molarix::xray::faults {

enum class Op { Write, Remove };

// Until `heal`, every `op` on a path under `under` (the path itself included) fails with `error`.
void fail(Op op, const std::filesystem::path& under, std::errc error);
void heal();

}  // namespace molarix::xray::faults
