#include "fault_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file_io.h"
#include "xray/files.h"

namespace molarix::xray {
namespace faults {
namespace {

struct Fault {
    Op op;
    std::filesystem::path under;
    std::errc error;
};

std::mutex MUTEX;
std::vector<Fault> FAULTS;

bool contains(const std::filesystem::path& under, const std::filesystem::path& path) {
    const auto [end, _] = std::mismatch(under.begin(), under.end(), path.begin(), path.end());
    return end == under.end();
}

std::optional<std::error_code> injected(Op op, const std::filesystem::path& path) {
    std::lock_guard lock(MUTEX);
    for (const auto& fault : FAULTS)
        if (fault.op == op && contains(fault.under, path)) return std::make_error_code(fault.error);
    return std::nullopt;
}

}  // namespace

void fail(Op op, const std::filesystem::path& under, std::errc error) {
    std::lock_guard lock(MUTEX);
    FAULTS.push_back({op, under, error});
}

void heal() {
    std::lock_guard lock(MUTEX);
    FAULTS.clear();
}

}  // namespace faults

// The real layer's behaviour where no fault applies.

std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (auto fault = faults::injected(faults::Op::Write, dir)) return std::unexpected(*fault);
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto fault = faults::injected(faults::Op::Write, path)) return std::unexpected(*fault);
    return file_io::replace(path, bytes, 0600);
}

std::expected<bool, std::error_code> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    if (auto fault = faults::injected(faults::Op::Write, path)) return std::unexpected(*fault);
    return file_io::create_exclusive(path, bytes, 0600);
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
    if (auto fault = faults::injected(faults::Op::Remove, path)) return std::unexpected(*fault);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec);
    return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) { return file_io::read(path); }

}  // namespace molarix::xray
