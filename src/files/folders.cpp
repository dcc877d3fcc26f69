#include "files/folders.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/downloads.h"
#include "platform/file_io.h"
#include "platform/json_bounded.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "platform/utf8.h"

namespace molarix::files {
namespace {

namespace fs = std::filesystem;

constexpr const char* RECORD = "download_folders.json";
constexpr std::size_t MAX_FOLDERS = 16;
constexpr std::uintmax_t MAX_RECORD_BYTES = 64 * 1024;

struct Record {
    std::mutex mutex;
    fs::path file;                     // empty until prepared
    std::vector<std::string> folders;  // the most recent first
};

Record& record() {
    static Record r;
    return r;
}

std::vector<std::string> read_record(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size > MAX_RECORD_BYTES) return {};
    const auto text = file_io::read(file);
    if (!text) return {};
    const auto list = json_bounded::parse(*text);
    if (!list.is_array()) return {};
    std::vector<std::string> folders;
    for (const auto& folder : list)
        if (folder.is_string() && folders.size() < MAX_FOLDERS) folders.push_back(folder.get<std::string>());
    return folders;
}

// The writer's own temporary names, and none of this process: its writes may be under way. The
// writer puts the process id first in the name.
bool leftover(std::string_view name) {
    static const std::string own = fmt::format(".mx-{:08x}", static_cast<unsigned>(::getpid()));
    return name.starts_with(".mx-") && !name.starts_with(own);
}

}  // namespace

void remember_folders_of(const fs::path& saved) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(saved, ec);
    if (ec) return;
    // The writer's temporary file goes beside the file the links end at.
    std::vector<std::string> folders{absolute.parent_path().string()};
    if (const auto target = file_io::link_target(absolute); target && *target != absolute)
        if (auto folder = target->parent_path().lexically_normal().string(); folder != folders.front())
            folders.push_back(std::move(folder));

    auto& r = record();
    std::lock_guard lock(r.mutex);
    if (r.file.empty()) return;
    const auto before = r.folders;
    // The record is JSON text: a folder whose name is not UTF-8 cannot be kept in it.
    std::erase_if(folders, [](const std::string& folder) { return !utf8::valid(folder); });
    for (const auto& folder : folders) std::erase(r.folders, folder);
    r.folders.insert(r.folders.begin(), folders.begin(), folders.end());
    if (r.folders.size() > MAX_FOLDERS) r.folders.resize(MAX_FOLDERS);
    if (r.folders == before) return;
    if (auto written = file_io::replace(r.file, nlohmann::json(r.folders).dump(), 0600); !written)
        log::warn("downloads: cannot keep the record of folders: {}", written.error().message());
}

void prepare(const fs::path& data_dir) {
    {
        auto& r = record();
        std::lock_guard lock(r.mutex);
        r.file = data_dir / RECORD;
        r.folders = read_record(r.file);
    }
    // A folder on a slow or absent network share must not hold up the start.
    tasks::spawn([data_dir] { remove_leftovers(data_dir); });
}

void remove_leftovers(const fs::path& data_dir) {
    auto folders = read_record(data_dir / RECORD);
    if (auto downloads = downloads_folder(); !downloads.empty()) folders.push_back(std::move(downloads));
    std::size_t removed = 0;
    for (const auto& folder : folders) removed += file_io::remove_leftovers(folder, leftover);
    if (removed > 0) log::info("downloads: removed {} unfinished file(s) of an earlier run", removed);
}

}  // namespace molarix::files
