// The saved-login commands as the table runs them: who may call, where they run.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "credentials/protect.h"
#include "lib/commands.h"
#include "platform/keychain_memory.h"
#include "platform/origin.h"

namespace molarix {
namespace {

const Command& find(std::string_view name) {
    const auto& table = command_table();
    const auto it = std::ranges::find(table, name, &Command::name);
    EXPECT_NE(it, table.end()) << name;
    return *it;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes' state is shared by the whole process: logins or save requests of one test
        // would otherwise show up in the next.
        keychain_memory::reset();
        fake_shell::reset();
    }
    Answer call(std::string_view name, const shell::Caller& caller, const Json& args) {
        // Calls the table's own entry, so the caller and argument checks are part of what is
        // tested.
        return find(name).call(state, caller, args);
    }

    AppContext context;
    // Built from `context`, which therefore has to be declared first.
    AppState state{context, crm_origin()};
    shell::Caller crm_page{"main", crm_origin() + "/index.php"};
};

TEST_F(Commands, RunWhereTheyShould) {
    const std::pair<const char*, Runs> cases[] = {
        {"saved_logins", Runs::Task},          {"save_login", Runs::Task},           {"forget_login", Runs::Task},
        {"saved_login_sign_in", Runs::Task}, {"save_download", Runs::Task},        {"open_saved_file", Runs::MainThread},
        {"reveal_saved_file", Runs::Task},
        // They open or seal through the keychain, which may sit behind its unlock prompt.
        {"xray_paired", Runs::Task},        {"microscope_key_status", Runs::Task}, {"microscope_key_save", Runs::Task},
    };
    for (const auto& [name, runs] : cases) EXPECT_EQ(find(name).runs, runs) << name;
}

TEST_F(Commands, SavedLoginsOnlyForTheCrmPage) {
    const std::unexpected<std::string> forbidden("Forbidden caller");
    // A null answer is success without a result; the next line shows the login was stored trimmed.
    EXPECT_EQ(call("save_login", crm_page, {{"login", " Alice "}, {"password", "pw"}}), Json(nullptr));
    EXPECT_EQ(call("saved_logins", crm_page, Json::object()), Json({"Alice"}));
    // The right window with a wrong host, then the right URL in a wrong window: both have to
    // match.
    EXPECT_EQ(call("saved_logins", {"main", "https://docs.molarix.example/"}, Json::object()), forbidden);
    EXPECT_EQ(call("saved_logins", {"bridge", crm_page.url}, Json::object()), forbidden);
    EXPECT_EQ(call("saved_login_sign_in", {"main", "https://evil.test/"}, {{"login", "Alice"}}), forbidden);
    // For a permitted caller an unknown login gives null, not an error.
    EXPECT_EQ(call("saved_login_sign_in", crm_page, {{"login", "nobody"}}), Json(nullptr));
    EXPECT_EQ(call("forget_login", crm_page, {{"login", "a*"}}), std::unexpected(std::string("Invalid login")));
    EXPECT_FALSE(call("save_login", crm_page, {{"login", "Bob"}}));  // the password argument is missing
    // Removes "Alice": the login is matched without regard to case, so the list ends up empty.
    EXPECT_EQ(call("forget_login", crm_page, {{"login", "alice"}}), Json(nullptr));
    EXPECT_EQ(call("saved_logins", crm_page, Json::object()), Json::array());
}

TEST_F(Commands, KeychainFailureIsNeverNothing) {
    ASSERT_TRUE(call("save_login", crm_page, {{"login", "Alice"}, {"password", "pw"}}));
    keychain_memory::set_locked(true);
    const std::unexpected<std::string> unavailable("Хранилище паролей недоступно: the keyring is locked");
    EXPECT_EQ(call("saved_logins", crm_page, Json::object()), unavailable);
    EXPECT_EQ(call("forget_login", crm_page, {{"login", "alice"}}), unavailable);
    EXPECT_EQ(call("saved_login_sign_in", crm_page, {{"login", "alice"}}), unavailable);

    // A stored key that the locked keychain cannot open is "cannot tell", not "none"; without a
    // key file the keychain is not asked at all.
    const auto folder = std::filesystem::temp_directory_path() / ("molarix-keys-" + std::to_string(::getpid()));
    state.xray.data_dir = folder;
    state.stream.data_dir = folder;
    const shell::Caller bridge{"bridge", "molarix://localhost/bridge.html"};
    EXPECT_EQ(call("xray_paired", bridge, Json::object()), Json(false));
    EXPECT_EQ(call("microscope_key_status", bridge, Json::object()), Json(false));
    const std::unexpected<std::string> sealing("Защищённое хранилище macOS: the keyring is locked");
    EXPECT_EQ(call("microscope_key_save", bridge, {{"key", "k"}}), sealing);
    keychain_memory::set_locked(false);
    ASSERT_EQ(call("microscope_key_save", bridge, {{"key", "k"}}), Json(nullptr));
    std::filesystem::create_directories(folder / "xray");
    std::filesystem::copy_file(folder / "microscope" / "stream.key", folder / "xray" / "device.key");
    keychain::forget_key();  // as at the next start
    keychain_memory::set_locked(true);
    EXPECT_EQ(call("xray_paired", bridge, Json::object()), sealing);
    EXPECT_EQ(call("microscope_key_status", bridge, Json::object()), sealing);
    keychain_memory::set_locked(false);
    EXPECT_EQ(call("xray_paired", bridge, Json::object()), Json(false));  // "k" is no device key
    EXPECT_EQ(call("microscope_key_status", bridge, Json::object()), Json(true));
    keychain::forget_key();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace molarix
