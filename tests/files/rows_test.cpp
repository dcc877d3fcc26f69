// The download commands as the table runs them: who may call, and what many calls at once do.

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_shell.h"
#include "lib/commands.h"
#include "platform/origin.h"

namespace molarix {
namespace {

using Answer = std::expected<Json, std::string>;

class DownloadRows : public ::testing::Test {
protected:
    static const AppContext& context() {
        static const AppContext c = [] {
            AppContext ctx = *make_context(embedded_config(), embedded_pages());
            ctx.permissions.push_back({.identifier = "test", .windows = {"bridge"}, .pages = {PageKind::Local},
                                       .grants = {"test_echo_task"}});
            return ctx;
        }();
        return c;
    }
    void SetUp() override { fake_shell::reset(); }
    void TearDown() override { fake_shell::reset(); }

    std::future<Answer> start(const shell::Caller& caller, const std::string& command, Json args) {
        auto answer = std::make_shared<std::promise<Answer>>();
        shell::Invocation inv{caller, command, std::move(args), [answer](Answer a) { answer->set_value(std::move(a)); }};
        EXPECT_TRUE(invoke_handler(state, inv));
        return answer->get_future();
    }
    Answer call(const shell::Caller& caller, const std::string& command, Json args) {
        auto answer = start(caller, command, std::move(args));
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected("no answer");
        return answer.get();
    }

    AppState state{context(), crm_origin()};
    const shell::Caller crm_page{"main", crm_origin() + "/index.php"};
    const shell::Caller bridge{"bridge", "molarix://localhost/bridge.html"};
};

TEST_F(DownloadRows, OnlyTheMainWindow) {
    const std::unexpected<std::string> forbidden("Forbidden caller");
    EXPECT_EQ(call(bridge, "save_download", {{"name", "a"}, {"data", "Zg=="}}), forbidden);
    EXPECT_EQ(call({"diagnostics", "molarix://localhost/diagnostics.html"}, "open_saved_file", {{"path", "/tmp/x"}}),
              forbidden);
    EXPECT_EQ(call({"main", "https://docs.molarix.example/"}, "save_download", {{"name", "a"}, {"data", "Zg"}}),
              std::unexpected(std::string("Invalid data")));
    EXPECT_EQ(call(crm_page, "reveal_saved_file", {{"path", "/tmp/x"}}), std::unexpected(std::string("Unknown file")));
    EXPECT_TRUE(fake_shell::recorder().save_requests.empty());
    fake_shell::recorder().save_answers.push_back(std::nullopt);
    EXPECT_EQ(call(crm_page, "save_download", {{"name", "a.txt"}, {"data", "Zg=="}}), Json(nullptr));  // cancelled
    EXPECT_EQ(fake_shell::recorder().save_requests, std::vector<std::string>{"a.txt"});
}

// A page calling save_download without waiting: one dialog, no pool thread held by the ones
// waiting their turn, and the other windows' task commands answer meanwhile.
TEST_F(DownloadRows, ManySavesAtOnceHoldNoThread) {
    std::vector<std::future<Answer>> saves;
    for (int i = 0; i < 70; ++i)
        saves.push_back(start(crm_page, "save_download", {{"name", "f" + std::to_string(i) + ".txt"}, {"data", "Zg=="}}));
    std::vector<std::future<Answer>> echoes;
    for (int i = 0; i < 80; ++i) echoes.push_back(start(bridge, "test_echo_task", {{"value", i}}));
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(echoes[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
        EXPECT_EQ(echoes[i].get(), Json(i));
    }

    // The calls' own tasks end at once, refused or waiting for the dialog.
    const auto ready = [](std::future<Answer>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::ranges::count_if(saves, ready) < 66 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int refused = 0;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        if (!ready(saves[i])) {
            waiting.push_back(i);
            continue;
        }
        EXPECT_EQ(saves[i].get(), std::unexpected(std::string("Too many saves waiting")));
        ++refused;
    }
    EXPECT_EQ(refused, 66);
    EXPECT_EQ(fake_shell::recorder().save_requests.size(), 1u);
    // Each waiting save opens its dialog once the one before it is answered, in the order their
    // tasks came to the window, which need not be the order of the calls.
    for (std::size_t answered = 0; answered < waiting.size(); ++answered) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fake_shell::answer_save(std::nullopt)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no dialog opened after " << answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (const std::size_t i : waiting) {
        ASSERT_EQ(saves[i].wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
        EXPECT_EQ(saves[i].get(), Json(nullptr));
    }
    EXPECT_EQ(fake_shell::recorder().save_requests.size(), 4u);
}

}  // namespace
}  // namespace molarix
