// The saved-login and download commands as the table runs them: who may call, where they run.

#include <gtest/gtest.h>

#include "fake_shell.h"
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
        keychain_memory::reset();
        fake_shell::reset();
    }
    Answer call(std::string_view name, const shell::Caller& caller, const Json& args) {
        return find(name).call(state, caller, args);
    }

    AppContext context;
    AppState state{context, crm_origin()};
    shell::Caller crm_page{"main", crm_origin() + "/index.php"};
};

TEST_F(Commands, RunWhereTheyShould) {
    const std::pair<const char*, Runs> cases[] = {
        {"saved_logins", Runs::MainThread},   {"save_login", Runs::MainThread},     {"forget_login", Runs::MainThread},
        {"saved_login_sign_in", Runs::Task}, {"save_download", Runs::Task},        {"open_saved_file", Runs::MainThread},
        {"reveal_saved_file", Runs::Task},
    };
    for (const auto& [name, runs] : cases) EXPECT_EQ(find(name).runs, runs) << name;
}

TEST_F(Commands, SavedLoginsOnlyForTheCrmPage) {
    const std::unexpected<std::string> forbidden("Forbidden caller");
    EXPECT_EQ(call("save_login", crm_page, {{"login", " Alice "}, {"password", "pw"}}), Json(nullptr));
    EXPECT_EQ(call("saved_logins", crm_page, Json::object()), Json({"Alice"}));
    EXPECT_EQ(call("saved_logins", {"main", "https://docs.molarix.example/"}, Json::object()), forbidden);
    EXPECT_EQ(call("saved_logins", {"bridge", crm_page.url}, Json::object()), forbidden);
    EXPECT_EQ(call("saved_login_sign_in", {"main", "https://evil.test/"}, {{"login", "Alice"}}), forbidden);
    EXPECT_EQ(call("saved_login_sign_in", crm_page, {{"login", "nobody"}}), Json(nullptr));
    EXPECT_EQ(call("forget_login", crm_page, {{"login", "a*"}}), std::unexpected(std::string("Invalid login")));
    EXPECT_FALSE(call("save_login", crm_page, {{"login", "Bob"}}));  // the password argument is missing
    EXPECT_EQ(call("forget_login", crm_page, {{"login", "alice"}}), Json(nullptr));
    EXPECT_EQ(call("saved_logins", crm_page, Json::object()), Json::array());
}

TEST_F(Commands, DownloadsOnlyForTheMainWindow) {
    const std::unexpected<std::string> forbidden("Forbidden caller");
    EXPECT_EQ(call("save_download", {"bridge", "molarix://localhost/bridge.html"}, {{"name", "a"}, {"data", "Zg=="}}), forbidden);
    EXPECT_EQ(call("open_saved_file", {"diagnostics", ""}, {{"path", "/tmp/x"}}), forbidden);
    EXPECT_EQ(call("save_download", {"main", "https://docs.molarix.example/"}, {{"name", "a"}, {"data", "Zg"}}),
              std::unexpected(std::string("Invalid data")));
    EXPECT_EQ(call("save_download", crm_page, {{"name", "a.txt"}, {"data", "Zg=="}}), Json(nullptr));  // cancelled
    EXPECT_EQ(call("reveal_saved_file", crm_page, {{"path", "/tmp/x"}}), std::unexpected(std::string("Unknown file")));
    EXPECT_TRUE(fake_shell::recorder().save_requests == std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace molarix
