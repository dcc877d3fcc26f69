#include "lib/clearing.h"

#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "credentials/logins.h"
#include "fake_shell.h"
#include "lib/commands.h"
#include "immutable.h"
#include "lib/settings.h"
#include "platform/file_io.h"
#include "platform/keychain_memory.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sizes matter, because the clearing message reports the bytes removed. The temporary stream
// closes at the end of its statement, so the full size is on disk when this returns.
void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'c');
}

class Clearing : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the removal that
        // follows drops anything left by an earlier process with the same id.
        root = fs::temp_directory_path() / ("molarix-clearing-" + std::to_string(::getpid()));
        fs::remove_all(root);
        home = root / "home";
        data = home / ".local" / "share" / "Molarix";
        fs::create_directories(data);
        // AppSettings is saved and loaded without a path, so these variables are what make it use
        // the temporary data folder instead of the real one.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
        keychain_memory::reset();
        fake_shell::reset();
    }
    void TearDown() override { fs::remove_all(root); }

    // Opening the stream truncates the file, so a second mark() replaces the first one's text.
    void mark(std::string_view text) { std::ofstream(data / "pending_clear", std::ios::binary) << text; }
    // Gives the message for the user, or nullopt when nothing was cleared.
    std::optional<std::string> run() { return run_pending_clear(data, 0ms); }

    fs::path root, home, data;
};

TEST_F(Clearing, MarkerDecidesTheMode) {
    const std::pair<std::string, bool> cases[] = {
        {"cache", false}, {"cache\n", false}, {"FULL", false}, {"", false}, {"other", false},
        {"full", true},   {" full\n", true},  {"\u00a0full\t", true},
    };
    for (const auto& [text, full] : cases) {
        mark(text);
        // Saved again in each round because a full reset deletes the file. value() throws if
        // saving failed; otherwise the full cases would pass on a file that had never existed.
        AppSettings{.notifications_enabled = false, .mobile_mode = true}.save().value();
        const auto message = run();
        ASSERT_TRUE(message) << text;
        // No round creates a cache folder, so the cache message reports 0.0.
        EXPECT_EQ(*message, full ? std::string(FULL_RESET_MESSAGE)
                                 : "Кэш очищен: 0.0 МБ. Вход и сохранённые пароли сохранены.")
            << text;
        EXPECT_FALSE(fs::exists(data / "pending_clear"));
        // The settings file tells the modes apart on disk: it survives a cache clearing and goes
        // with a full reset.
        EXPECT_EQ(fs::exists(data / "settings.json"), !full) << text;
        // The second call of the same start finds nothing to do.
        EXPECT_EQ(run(), std::nullopt);
    }
}

TEST_F(Clearing, TheMarkerStaysUntilTheClearingIsDone) {
    mark("full");
    AppSettings{.notifications_enabled = false, .mobile_mode = true}.save().value();
    auto cleared = std::async(std::launch::async, [&] { return run_pending_clear(data, 1s); });
    // Within the wait, as at a logout right after the restart: the choice is still on disk,
    // with this start counted, and nothing is cleared yet.
    for (int i = 0; i < 100 && file_io::read(data / "pending_clear") != "full\n"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(file_io::read(data / "pending_clear"), "full\n");
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_EQ(cleared.get(), std::string(FULL_RESET_MESSAGE));
    EXPECT_FALSE(fs::exists(data / "pending_clear"));
    EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(Clearing, StartsThatDidNotFinishAreCountedAndTheClearingGivenUp) {
    const std::tuple<std::string, std::optional<std::string>, bool> cases[] = {
        {"full\n\n", std::string(FULL_RESET_MESSAGE), false},
        {"full\n\n\n", std::string(CLEARING_GIVEN_UP_MESSAGE), true},
        {"cache\n\n\n\n", std::string(CLEARING_GIVEN_UP_MESSAGE), true},
    };
    for (const auto& [text, message, settings_stay] : cases) {
        SCOPED_TRACE(text);
        mark(text);
        AppSettings{.notifications_enabled = false, .mobile_mode = true}.save().value();
        write(data / "WebView2" / "EBWebView" / "Default" / "Cache" / "f", 10);
        EXPECT_EQ(run(), message);
        EXPECT_FALSE(fs::exists(data / "pending_clear"));
        EXPECT_EQ(fs::exists(data / "settings.json"), settings_stay);
        EXPECT_EQ(fs::exists(data / "WebView2" / "EBWebView" / "Default" / "Cache" / "f"), settings_stay);
    }
}

TEST_F(Clearing, NoMarkerOrOneThatIsNotTextClearsNothing) {
    write(data / "WebView2" / "EBWebView" / "Default" / "Cache" / "f", 10);
    EXPECT_EQ(run(), std::nullopt);
    // The byte 0xff cannot occur in UTF-8. Such a marker is refused as a whole, not read as an
    // unknown word, which would have cleared the cache.
    mark("full\xff");
    EXPECT_EQ(run(), std::nullopt);
    // An unreadable marker stays, to be read again at the next start.
    EXPECT_TRUE(fs::exists(data / "pending_clear"));
    EXPECT_TRUE(fs::exists(data / "WebView2" / "EBWebView" / "Default" / "Cache" / "f"));
}

// The removed files add up to 2 + 0.5 + 0.5 + 1 + 1 = 5.0 MB. The files to keep total 210 bytes,
// too few to show in one decimal, so each needs its own check that it still exists.
TEST_F(Clearing, CacheClearingCountsWhatIsGoneAndKeepsTheRest) {
    const fs::path web = data / "WebView2" / "EBWebView";
    write(web / "Default" / "Cache" / "data_0", 2 * 1024 * 1024);
    write(web / "Default" / "Service Worker" / "CacheStorage" / "x" / "y", 512 * 1024);
    write(web / "ShaderCache" / "s", 512 * 1024);
    write(web / "Default" / "Local Storage" / "leveldb" / "keep", 100);
    write(web / "Default" / "Cookies", 100);
    const fs::path library = home / "Library";
    write(library / "Caches" / IDENTIFIER / "WebKit" / "w", 1024 * 1024);
    // CacheStorage lies two folders below Default here, so the clearing has to search through
    // them, and must leave the LocalStorage beside it alone.
    write(library / "WebKit" / IDENTIFIER / "WebsiteData" / "Default" / "a" / "b" / "CacheStorage" / "c", 1024 * 1024);
    write(library / "WebKit" / IDENTIFIER / "WebsiteData" / "Default" / "a" / "b" / "LocalStorage" / "keep", 10);
    AppSettings{.notifications_enabled = false, .mobile_mode = false}.save().value();
    ASSERT_TRUE(credentials::save_login("alice", "secret"));

    mark("cache\n");
    EXPECT_EQ(run(), "Кэш очищен: 5.0 МБ. Вход и сохранённые пароли сохранены.");
    EXPECT_FALSE(fs::exists(web / "Default" / "Cache"));
    EXPECT_FALSE(fs::exists(web / "ShaderCache"));
    EXPECT_TRUE(fs::exists(web / "Default" / "Local Storage" / "leveldb" / "keep"));
    EXPECT_TRUE(fs::exists(web / "Default" / "Cookies"));
    EXPECT_TRUE(fs::exists(library / "WebKit" / IDENTIFIER / "WebsiteData" / "Default" / "a" / "b" / "LocalStorage"));
    // False differs from the default of true, so it can only come from the saved file.
    EXPECT_FALSE(AppSettings::load().notifications_enabled);
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{"alice"});
}

TEST_F(Clearing, FullResetKeepsTheBridgesLogsAndSnapshots) {
    write(data / "WebView2" / "EBWebView" / "Default" / "Cookies", 100);
    write(data / "xray" / "settings.json", 10);
    write(data / "terminal" / "device.key", 10);
    write(data / "microscope" / "settings.json", 10);
    write(data / "logs" / "Molarix.log", 10);
    write(data / "snapshots" / "s.txt", 10);
    write(home / "Library" / "HTTPStorages" / (std::string(IDENTIFIER) + ".binarycookies"), 10);
    write(home / "Library" / "Caches" / IDENTIFIER / "x", 10);
    AppSettings{.notifications_enabled = false, .mobile_mode = true}.save().value();
    ASSERT_TRUE(credentials::save_login("alice", "secret"));
    ASSERT_TRUE(credentials::save_login("bob", "secret"));

    mark("full");
    EXPECT_EQ(run(), std::string(FULL_RESET_MESSAGE));
    EXPECT_FALSE(fs::exists(data / "WebView2"));
    EXPECT_FALSE(fs::exists(home / "Library" / "HTTPStorages" / (std::string(IDENTIFIER) + ".binarycookies")));
    EXPECT_FALSE(fs::exists(home / "Library" / "Caches" / IDENTIFIER));
    const AppSettings settings = AppSettings::load();
    EXPECT_TRUE(settings.notifications_enabled);
    EXPECT_FALSE(settings.mobile_mode);
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{});
    for (const char* kept : {"xray/settings.json", "terminal/device.key", "microscope/settings.json", "logs/Molarix.log",
                             "snapshots/s.txt"})
        EXPECT_TRUE(fs::exists(data / kept)) << kept;
}

// Links are placed in the four spots where following one would do harm: as the cache folder
// itself, inside a tree being deleted, on the way to a cache folder, and as the top folder of a
// store. Following one would delete the 3 MB file outside or add it to the count.
TEST_F(Clearing, LinksAreRemovedNeverFollowed) {
    const fs::path outside = root / "outside";
    write(outside / "precious", 3 * 1024 * 1024);
    const fs::path web = data / "WebView2" / "EBWebView";
    fs::create_directories(web / "Default");
    fs::create_directory_symlink(outside, web / "Default" / "Cache");
    fs::create_directories(web / "Default" / "Service Worker" / "CacheStorage");
    fs::create_directory_symlink(outside, web / "Default" / "Service Worker" / "CacheStorage" / "inner");
    // A linked folder on the way to a store path is not entered either.
    fs::create_directories(home / "Library" / "WebKit" / IDENTIFIER / "WebsiteData" / "Default");
    fs::create_directory_symlink(outside, home / "Library" / "WebKit" / IDENTIFIER / "WebsiteData" / "Default" / "a");
    fs::create_directories(home / "Library" / "Caches");
    fs::create_directory_symlink(outside, home / "Library" / "Caches" / IDENTIFIER);

    mark("cache");
    EXPECT_EQ(run(), "Кэш очищен: 0.0 МБ. Вход и сохранённые пароли сохранены.");
    // symlink_status looks at the link itself. A plain exists() would follow it and report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(web / "Default" / "Cache")));
    EXPECT_FALSE(fs::exists(web / "Default" / "Service Worker" / "CacheStorage"));
    EXPECT_EQ(fs::file_size(outside / "precious"), 3u * 1024 * 1024);

    // Cache mode had no reason to remove the linked Caches folder. The full reset does remove it,
    // as a link, with its target left whole.
    mark("full");
    EXPECT_TRUE(run());
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "Library" / "Caches" / IDENTIFIER)));
    EXPECT_EQ(fs::file_size(outside / "precious"), 3u * 1024 * 1024);
    // A missing path counts as zero bytes and is not an error.
    EXPECT_EQ(remove_path(root / "nothing-here"), 0u);
}

TEST_F(Clearing, RemovePathCountsFilesAndTrees) {
    write(root / "tree" / "a", 1000);
    write(root / "tree" / "sub" / "b", 24);
    write(root / "file", 77);
    // 1000 + 24 = 1024: files at every depth count, the folders themselves add nothing.
    EXPECT_EQ(remove_path(root / "tree"), 1024u);
    EXPECT_EQ(remove_path(root / "file"), 77u);
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_FALSE(fs::exists(root / "file"));
}

TEST_F(Clearing, AMarkerThatCannotBeDeletedResetsNothingAndSaysSo) {
    mark("full");
    if (!test::set_immutable(data / "pending_clear", true)) GTEST_SKIP() << "no immutable files here";
    AppSettings{.notifications_enabled = false, .mobile_mode = true}.save().value();
    ASSERT_TRUE(credentials::save_login("alice", "secret"));
    const std::string refused = clearing_failed_message(std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(refused, "Очистка не выполнена: нет прав на запись (Operation not permitted). "
                       "Данные приложения остались на месте.");
    EXPECT_EQ(run(), refused);
    EXPECT_EQ(run(), refused);
    test::set_immutable(data / "pending_clear", false);
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{"alice"});
}

// The home folder does not exist, so the lists come from the names alone. Each name gives two
// cache paths and four data paths, and those of the first name come before those of the second.
TEST(ClearingStore, PathsPerNameInOrder) {
    const fs::path home = "/nonexistent-home";
    const auto store = webkit_store_at(home, {"id.one", "exe"});
    const fs::path l = home / "Library";
    EXPECT_EQ(store.cache, (std::vector<fs::path>{l / "Caches/id.one/WebKit", l / "WebKit/id.one/WebsiteData/CacheStorage",
                                                  l / "Caches/exe/WebKit", l / "WebKit/exe/WebsiteData/CacheStorage"}));
    EXPECT_EQ(store.data, (std::vector<fs::path>{l / "Caches/id.one", l / "WebKit/id.one", l / "HTTPStorages/id.one",
                                                 l / "HTTPStorages/id.one.binarycookies", l / "Caches/exe", l / "WebKit/exe",
                                                 l / "HTTPStorages/exe", l / "HTTPStorages/exe.binarycookies"}));
    // Without a home folder there are no paths at all, rather than relative ones.
    EXPECT_TRUE(webkit_store_at(std::nullopt, {"id.one"}).cache.empty());
    // The names are the identifier and then the executable's file name, which is left out when it
    // equals the identifier or the path is unknown.
    EXPECT_EQ(webkit_app_names("id.one", fs::path("/opt/id.one")), std::vector<std::string>{"id.one"});
    EXPECT_EQ(webkit_app_names("id.one", fs::path("/opt/molarix")), (std::vector<std::string>{"id.one", "molarix"}));
    EXPECT_EQ(webkit_app_names("id.one", std::nullopt), std::vector<std::string>{"id.one"});
}

// A megabyte is 1048576 bytes here: 1572864 / 1048576 = 1.5.
TEST(ClearingMessage, OneDecimal) {
    EXPECT_EQ(cache_cleared_message(3145728), "Кэш очищен: 3.0 МБ. Вход и сохранённые пароли сохранены.");
    EXPECT_EQ(cache_cleared_message(1572864), "Кэш очищен: 1.5 МБ. Вход и сохранённые пароли сохранены.");
    EXPECT_EQ(cache_cleared_message(0), "Кэш очищен: 0.0 МБ. Вход и сохранённые пароли сохранены.");
}

// Built once on first use and shared by the tests that need an AppState.
const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// The confirmation window's commands, straight through the command table.
std::expected<Json, std::string> call(AppState& state, const std::string& label, const std::string& name, Json args) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, name, &Command::name);
    EXPECT_NE(it, table.end()) << name;
    // The page stays the same whatever the label, so a refusal in these tests depends on the label
    // alone.
    return it->call(state, {label, "molarix://localhost/cache_confirm.html"}, args);
}

TEST_F(Clearing, ConfirmationWindowWritesTheMarkerAndRestarts) {
    AppState state{context(), "https://crm.molarix.example"};
    EXPECT_EQ(call(state, "cache_confirm", "get_cache_path", Json::object()), Json(data.string()));
    EXPECT_EQ(call(state, "diagnostics", "get_cache_path", Json::object()),
              std::unexpected(std::string("Forbidden caller 'diagnostics'")));
    EXPECT_EQ(call(state, "main", "confirm_clear_cache", Json::object()),
              std::unexpected(std::string("Forbidden caller 'main'")));
    EXPECT_EQ(fake_shell::recorder().restarts, 0);

    // Missing arguments, null and false all choose the milder mode; a full reset needs an explicit
    // true.
    const std::pair<Json, std::string> cases[] = {
        {Json::object(), "cache"}, {Json(nullptr), "cache"}, {{{"full", false}}, "cache"}, {{{"full", true}}, "full"}};
    for (const auto& [args, marker] : cases) {
        EXPECT_TRUE(call(state, "cache_confirm", "confirm_clear_cache", args)) << args;
        EXPECT_EQ(file_io::read(data / "pending_clear"), marker) << args;
    }
    // One restart for each of the four accepted calls and none for the refused ones.
    EXPECT_EQ(fake_shell::recorder().restarts, 4);

    // Without a data folder the marker cannot be written: the error's text, and no restart.
    fs::remove_all(data);
    EXPECT_EQ(call(state, "cache_confirm", "confirm_clear_cache", {{"full", true}}),
              std::unexpected(std::string("No such file or directory")));
    EXPECT_EQ(fake_shell::recorder().restarts, 4);
    // The failed write must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(data));

    // Unlike get_cache_path, this command accepts the diagnostics window. The path reaches the
    // shell even though the folder has just been removed.
    EXPECT_EQ(call(state, "diagnostics", "open_cache_folder", Json::object()), Json(nullptr));
    EXPECT_EQ(fake_shell::recorder().opened, std::vector<std::string>{data.string()});
}

TEST_F(Clearing, DialogIsBuiltOnceThenBroughtBack) {
    open_clear_cache_dialog();
    auto& r = fake_shell::recorder();
    ASSERT_TRUE(r.windows.contains("cache_confirm"));
    const auto& spec = r.windows.at("cache_confirm").spec;
    EXPECT_EQ(spec.page, "cache_confirm.html");
    EXPECT_EQ(spec.title, "Molarix — Очистить кэш");
    EXPECT_EQ(spec.inner, (shell::Size{500, 280}));
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.visible);
    // Hidden by hand, so that the second call has to show and focus the existing window.
    r.windows.at("cache_confirm").visible = false;
    open_clear_cache_dialog();
    EXPECT_TRUE(r.windows.at("cache_confirm").visible);
    EXPECT_TRUE(r.windows.at("cache_confirm").focused);
}

}  // namespace
}  // namespace molarix
