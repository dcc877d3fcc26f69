#include "lib/rows.h"

#include "files/downloads.h"

namespace molarix {

void add_download_rows(std::vector<Command>& table) {
    // Downloads: the main window, whatever page it shows.
    const Guard main_window = files::guard;
    table.push_back(command_later<std::string, std::string>(
        "save_download", main_window, {"name", "data"},
        [](AppState&, const shell::Caller& caller, Reply reply, std::string name, std::string data) {
            files::save_download(caller.label, name, std::move(data), [reply = std::move(reply)](files::Saved saved) {
                if (!saved) return reply(std::unexpected(std::move(saved.error())));
                reply(*saved ? Json(**saved) : Json(nullptr));
            });
        }));
    table.push_back(command<std::string>("open_saved_file", Runs::MainThread, main_window, {"path"},
                                         [](AppState&, const shell::Caller&, std::string path) -> Answer {
                                             return answer(files::open_saved_file(path));
                                         }));
    // The file manager's answer is waited for: off the UI thread.
    table.push_back(command<std::string>("reveal_saved_file", Runs::Task, main_window, {"path"},
                                         [](AppState&, const shell::Caller&, std::string path) -> Answer {
                                             return answer(files::reveal_saved_file(path));
                                         }));
}

}  // namespace molarix
