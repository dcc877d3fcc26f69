#include "lib/clearing.h"

namespace molarix {

std::optional<std::string> run_pending_clear(const std::filesystem::path&) { return std::nullopt; }
void open_clear_cache_dialog() {}

}  // namespace molarix
