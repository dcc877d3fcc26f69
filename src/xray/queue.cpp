#include "xray/queue.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/json_strict.h"
#include "platform/local_time.h"
#include "xray/files.h"

namespace molarix::xray {
namespace {

// A clash needs the same millisecond and suffix; a few fresh draws always get past it.
constexpr int NAME_ATTEMPTS = 16;

}  // namespace

// Built by hand because the shot brings its own finished JSON text: it goes in as a nested object,
// not as a quoted string, giving {"clinic_id":"7","shot":{...}}.
std::string Pending::to_text() const {
    std::string out = "{\"clinic_id\":";
    append_json_string(out, clinic_id);
    out += ",\"shot\":";
    out += shot.to_text();
    out += '}';
    return out;
}

// All or nothing: a missing key, a clinic_id that is not a string or a shot that Shot::from_json
// refuses gives no Pending at all. An empty clinic_id passes.
std::optional<Pending> Pending::parse(std::string_view text) {
    const auto value = json_strict::parse_record(text, {"clinic_id", "shot"});
    if (!value || !value->is_object()) return std::nullopt;
    const auto clinic = value->find("clinic_id");
    const auto shot_value = value->find("shot");
    if (clinic == value->end() || !clinic->is_string() || shot_value == value->end()) return std::nullopt;
    auto shot = Shot::from_json(*shot_value);
    if (!shot) return std::nullopt;
    return Pending{clinic->get<std::string>(), std::move(*shot)};
}

std::filesystem::path queue_dir(const XrayState& state) { return state.data_dir / "xray" / "queue"; }

// The nanoseconds are those within the current second, below 1,000,000,000, so they fit 32 bits.
// With pid 4660 (0x1234) and 500 ns (0x1f4) the suffix is 000013c0. Time and suffix both have a
// fixed width, which sorting by name depends on.
std::string queue_file_name(std::chrono::system_clock::time_point local_now, std::uint32_t pid,
                            std::chrono::system_clock::time_point wall_now) {
    const auto since_epoch = wall_now.time_since_epoch();
    std::uint32_t nanos = 0;
    // For a clock before 1970 nanos stays 0 and the suffix is the pid alone.
    if (since_epoch.count() >= 0) {
        const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
        nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
    }
    return fmt::format("{}_{:08x}.json", local_time::format(local_now, "%Y%m%d%H%M%S%3f"), pid ^ nanos);
}

std::expected<std::filesystem::path, std::error_code> write_queue_file(
    const XrayState& state, const std::string& clinic_id, const Shot& shot,
    const std::function<void(const std::string& name)>& naming) {
    const auto dir = queue_dir(state);
    // The xray folder first, so that both it and the queue are the user's alone.
    auto made = make_private_dir(dir.parent_path());
    if (made) made = make_private_dir(dir);
    if (!made) return std::unexpected(made.error());
    const std::string content = Pending{clinic_id, shot}.to_text();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const auto local_now = std::chrono::system_clock::now();
        const auto name = queue_file_name(local_now, pid, std::chrono::system_clock::now());
        if (naming) naming(name);
        const auto path = dir / name;
        const auto created = create_file_exclusive(path, content);
        if (!created) return std::unexpected(created.error());
        if (*created) return path;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::vector<std::filesystem::path> queued_files(const XrayState& state) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(queue_dir(state), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".json" && it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
            files.push_back(it->path());
    }
    {
        std::lock_guard lock(state.sent.mutex);
        std::erase_if(files, [&](const auto& file) { return state.sent.value.contains(file); });
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace molarix::xray

namespace molarix::xray {

void remove_leftover_temporaries(const XrayState& state) {
    // The parent folder is included because the settings, the device key and the list of seen
    // images are kept there. Neither folder is searched in depth, and a file that cannot be
    // removed is passed over.
    for (const auto& dir : {queue_dir(state).parent_path(), queue_dir(state)}) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (file_io::is_temporary_name(it->path().filename().string()) &&
                it->symlink_status(type_ec).type() == std::filesystem::file_type::regular)
                std::filesystem::remove(it->path(), type_ec);
        }
    }
}

}  // namespace molarix::xray
