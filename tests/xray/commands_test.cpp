#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "crm_fixture.h"
#include "lib/commands.h"
#include "platform/origin.h"
#include "xray/commands.h"
#include "xray/exchange.h"
#include "xray/journal.h"
#include "xray/nanopix.h"
#include "xray/queue.h"
#include "xray/watcher.h"

namespace molarix::xray {
namespace {

using namespace std::chrono_literals;
using testing::KEY;

class Commands : public testing::WithCrm {
protected:
    void SetUp() override {
        WithCrm::SetUp();
        state.retry_started = true;  // no retry loop outliving the test
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        stop_watcher(state);
        WithCrm::TearDown();
    }
    bool running() {
        std::lock_guard lock(state.watcher.mutex);
        return state.watcher.value != nullptr;
    }
    std::size_t changes() {
        return std::ranges::count(fake_shell::recorder().events, std::string("xray-changed"), &fake_shell::Emitted::event);
    }
    std::filesystem::path folder = dir.path / "DENTWIN";
    // Each switch a request later than the one before.
    std::uint64_t asked = 0;
    std::uint64_t ask() { return ++asked; }
};

// Spaces, hyphens and line breaks are stripped and letters raised to upper case before the length
// is checked. Eight Cyrillic letters therefore count as nothing and fail just like the empty
// string.
TEST(CodeAndLabel, Normalised) {
    EXPECT_EQ(normalize_code("ab3d-x9yz"), "AB3DX9YZ");
    EXPECT_EQ(normalize_code(" AB3D X9YZ\n"), "AB3DX9YZ");
    EXPECT_EQ(normalize_code("ЖAB3DX9YZ"), "AB3DX9YZ");  // Cyrillic letters are dropped before counting
    for (const char* bad : {"AB3DX9Y", "AB3DX9YZ1", "", "ЖЖЖЖЖЖЖЖ"})
        EXPECT_EQ(normalize_code(bad).error(), "Код подключения — 8 символов") << bad;

    EXPECT_EQ(computer_label("  Рентген, кабинет 2 \t"), "Рентген, кабинет 2");
    EXPECT_EQ(computer_label("   "), "");
    std::string hundred;
    // Alternates one-byte and two-byte characters, so 80 characters take 120 bytes. A cut at 80
    // bytes would keep 26 pairs, one "z" and half of a "я"; the expected text proves that
    // characters are counted.
    for (int i = 0; i < 100; ++i) hundred += i % 2 ? "я" : "z";
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += i % 2 ? "я" : "z";
    EXPECT_EQ(computer_label(hundred), eighty);
}

TEST_F(Commands, EnableChecksInOrderWithoutTraffic) {
    const auto nanopix_folder = dir.path / "PatientData";
    testing::write_file(nanopix_folder / "database" / "nanopix.db3", "x");  // wrong letter case
    const struct {
        XraySettings wanted;
        const char* error;
    } cases[] = {
        {{.device = "DentWin", .folder = "/no/such"}, "Выберите аппарат"},
        {{.device = "", .folder = folder.string()}, "Выберите аппарат"},
        {{.device = "dentwin", .folder = ""}, "Выберите папку снимков аппарата"},
        {{.device = "dentwin", .folder = (dir.path / "missing").string()}, "Выберите папку снимков аппарата"},
        {{.device = "nanopix", .folder = nanopix_folder.string()}, "В этой папке нет базы NanoPix (database\\NanoPix.db3)"},
        {{.device = "dentwin", .folder = "."}, "Папка снимков должна быть указана полным путём, а не «.»"},
        {{.device = "dentwin", .folder = "../DENTWIN"}, "Папка снимков должна быть указана полным путём, а не «../DENTWIN»"},
        {{.device = "dentwin", .folder = folder.string()}, "Сначала подключите компьютер к клинике кодом из Molarix"},
    };
    for (const auto& c : cases) {
        const auto got = enable(state, api_url, c.wanted, ask());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error) << c.wanted.device << " " << c.wanted.folder;
    }
    // A key but no clinic is still not paired.
    store_key();
    EXPECT_EQ(enable(state, api_url, {.device = "dentwin", .folder = folder.string()}, ask()).error(),
              "Сначала подключите компьютер к клинике кодом из Molarix");
    EXPECT_TRUE(crm.received().empty());
    EXPECT_FALSE(running());
    EXPECT_EQ(changes(), 0u);
}

TEST_F(Commands, EnableStartsWithCheckedClinicAndLeavesWatcherOnRefusal) {
    store_key();
    ASSERT_TRUE(save_settings(state, {.clinic_id = "c1", .clinic_name = "Старое", .device = "nanopix"}));
    testing::write_file(dir.path / "np" / "database" / "NanoPix.db3", "");
    crm.script(fakes::Reply(200, R"({"clinicName":"Улыбка"})"));
    crm.script(fakes::Reply(200, R"({})"));
    crm.script(fakes::Reply(403, R"({"error":"device_revoked"})"));

    // The page's enabled, clinic_id and clinic_name are ignored.
    const auto on = enable(state, api_url, {.enabled = false, .clinic_id = "x", .clinic_name = "y", .device = "dentwin",
                                            .folder = folder.string()}, ask());
    ASSERT_TRUE(on) << on.error();
    const XraySettings expected{true, "c1", "Улыбка", "dentwin", folder.string()};
    EXPECT_EQ(*on, expected);
    EXPECT_EQ(load_settings(state), expected);
    EXPECT_TRUE(running());
    EXPECT_EQ(changes(), 1u);
    const auto check = crm.received().at(0);
    EXPECT_EQ(check.query, "action=xray_intake&clinic=c1");
    EXPECT_EQ(check.body, R"({"check":true})");

    // Switching on again restarts with the new settings; an empty name from the server keeps ours.
    const auto again = enable(state, api_url, {.device = "nanopix", .folder = (dir.path / "np").string()}, ask());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->clinic_name, "Улыбка");
    EXPECT_EQ(again->device, "nanopix");

    const FolderWatcher* before = state.watcher.value.get();
    EXPECT_EQ(enable(state, api_url, {.device = "dentwin", .folder = folder.string()}, ask()).error(), REVOKED);
    EXPECT_EQ(state.watcher.value.get(), before);
    EXPECT_EQ(load_settings(state).device, "nanopix");
}

TEST_F(Commands, DisableStopsAndSaves) {
    const auto never_on = disable(state, ask());
    ASSERT_TRUE(never_on);
    EXPECT_EQ(*never_on, XraySettings{});
    EXPECT_TRUE(std::filesystem::exists(settings_file(state)));

    ASSERT_TRUE(save_settings(state, {true, "c1", "Улыбка", "dentwin", folder.string()}));
    ASSERT_TRUE(start_watcher(state, load_settings(state)));
    const auto off = disable(state, ask());
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (XraySettings{false, "c1", "Улыбка", "dentwin", folder.string()}));
    EXPECT_FALSE(running());
    EXPECT_EQ(changes(), 2u);
}

// Pairing replaces the key and the clinic, keeps the device choice, and then sends what is already
// queued from a background thread.
TEST_F(Commands, PairStoresKeyAndClinicThenFlushes) {
    ASSERT_TRUE(save_settings(state, {true, "old", "Старая", "nanopix", "/x"}));
    write_queue_file(state, "old", Shot{"nanopix", "1", "Ли", "Ян", "male", "2024-01-01T10:00", "a", "QQ=="});
    std::string label(100, 'L');
    // The reply has no clinicName, so pairing succeeds with an empty name and the old clinic's
    // name must not survive beside the new id.
    crm.script(fakes::Reply(200, R"({"deviceKey":")" + KEY + R"(","clinicId":"c2"})"));
    // Answers the upload made by the flush, which may arrive at any moment after pair returns and
    // so has to be set up beforehand.
    crm.set_fallback(fakes::Reply(200, R"({"ok":true})"));

    const auto name = pair(state, api_url, "ab3d-x9yz", "  " + label + "  ");
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "");
    EXPECT_EQ(load_device_key(state), KEY);
    EXPECT_EQ(load_settings(state), (XraySettings{true, "c2", "", "nanopix", "/x"}));
    EXPECT_EQ(changes(), 1u);
    const auto sent = crm.received().at(0);
    // The label went in as 104 characters, two spaces on either side of 100 letters; it is trimmed
    // first and then cut to 80.
    EXPECT_EQ(sent.body, R"({"code":"AB3DX9YZ","label":")" + label.substr(0, 80) + R"("})");

    // The flush sends the shot queued for the old clinic as it was queued.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!queued_files(state).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The queue file disappearing does not mean the flush is finished with the state. Taking the
    // lock it holds waits for that, before the fixture is destroyed.
    std::lock_guard done(state.deliver_lock);
    ASSERT_EQ(crm.received().size(), 2u);
    // The clinic travels inside the queue file, so pairing with c2 does not redirect a patient's
    // shot to another clinic.
    EXPECT_EQ(crm.received()[1].query, "action=xray_intake&clinic=old");
}

// A 200 reply is not enough: the key in it must be acceptable before anything is stored. The
// second call has a seven-character code and is refused before any request, which is why the
// server sees one request in total.
TEST_F(Commands, FailedPairingKeepsTheOldKeyAndSettings) {
    store_key();
    ASSERT_TRUE(save_settings(state, {.clinic_id = "c1"}));
    crm.script(fakes::Reply(200, R"({"deviceKey":"short","clinicId":"c2"})"));
    EXPECT_EQ(pair(state, api_url, "AB3DX9YZ", "").error(), "Сервер ответил 200");
    EXPECT_EQ(pair(state, api_url, "AB3DX9Y", "").error(), "Код подключения — 8 символов");
    EXPECT_EQ(crm.received().size(), 1u);
    EXPECT_EQ(load_device_key(state), KEY);
    EXPECT_EQ(load_settings(state).clinic_id, "c1");
    EXPECT_EQ(changes(), 0u);
}

TEST_F(Commands, StatusShowsWatcherQueueAndJournal) {
    // Compares the text, so key order counts. This order is not alphabetical, which means the
    // object has to keep its insertion order.
    EXPECT_EQ(status(state).to_json().dump(), R"({"running":false,"queued":0,"journal":[]})");
    write_queue_file(state, "c", Shot{"dentwin", "1", "А", "Б", "female", "2024-01-01T10:00", "f", "QQ=="});
    record(state, "f", "А Б", "queued", "m");
    ASSERT_TRUE(start_watcher(state, {true, "c", "", "dentwin", folder.string()}));
    const auto s = status(state).to_json();
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["queued"], 1);
    ASSERT_EQ(s["journal"].size(), 1u);
    EXPECT_EQ(s["journal"][0]["status"], "queued");
    EXPECT_EQ(s["journal"][0].begin().key(), "at");
}

const AppContext& app_context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

// The table's entries: the caller check before anything else, and the picker's answers.
class Table : public ::testing::Test {
protected:
    Answer call(const std::string& name, const std::string& caller, Json args = Json::object()) {
        const auto& table = command_table();
        const auto it = std::ranges::find(table, name, &Command::name);
        EXPECT_NE(it, table.end()) << name;
        return it->call(app, {caller, "molarix://localhost/bridge.html"}, args);
    }
    void SetUp() override {
        fake_shell::reset();
        app.xray.data_dir = dir.path;
    }
    testing::TempDir dir;
    AppState app{app_context(), "https://crm.molarix.example"};
};

TEST_F(Table, EveryCommandRefusesOtherWindows) {
    // The entries that take arguments get them, so a refusal can only come from the caller check.
    const std::pair<const char*, Json> commands[] = {
        {"xray_settings_get", Json::object()}, {"xray_paired", Json::object()},
        {"xray_status", Json::object()},       {"xray_disable", Json::object()},
        {"xray_retry_now", Json::object()},    {"xray_enable", {{"settings", Json::object()}}},
        {"xray_pick_folder", Json::object()},  {"xray_pair", {{"code", "AB3DX9YZ"}, {"label", ""}}},
    };
    for (const auto& [name, args] : commands) {
        const auto got = call(name, "main", args);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), "Forbidden caller 'main'");
    }
    // Refused calls must leave nothing behind, neither files nor events. The two calls from
    // "bridge" then show that the same entries do work, and that the refused pairing and enabling
    // stored nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "xray"));
    EXPECT_TRUE(fake_shell::recorder().events.empty());
    EXPECT_EQ(*call("xray_paired", "bridge"), Json(false));
    EXPECT_EQ(*call("xray_settings_get", "bridge"), XraySettings{}.to_json());
}

TEST_F(Table, ArgumentsAndPicker) {
    // A string in place of a boolean is refused, not converted. On the next line the device name
    // fails because it is compared with its letter case.
    EXPECT_FALSE(call("xray_enable", "bridge", {{"settings", {{"enabled", "true"}}}}));
    EXPECT_EQ(call("xray_enable", "bridge", {{"settings", {{"device", "DENTWIN"}}}}).error(), "Выберите аппарат");
    // The picker hands out these answers in order. The empty one stands for a cancelled dialog,
    // which is a successful null and not an error.
    fake_shell::recorder().folder_answers = {std::nullopt, "/home/u/DENTWIN"};
    EXPECT_EQ(*call("xray_pick_folder", "bridge"), Json(nullptr));
    EXPECT_EQ(*call("xray_pick_folder", "bridge"), Json("/home/u/DENTWIN"));
    EXPECT_EQ(call("xray_pair", "bridge", {{"code", "AB3DX9Y"}, {"label", ""}}).error(), "Код подключения — 8 символов");
}

// Calls as the shell dispatches them: a switch-on whose clinic check is slow, then at once a
// switch-off. The last one asked wins, though the first one's task ends after it.
TEST_F(Commands, SwitchOnThenOffAtOnceEndsOff) {
    setenv("MOLARIX_TEST_CRM_ORIGIN", crm.origin().c_str(), 1);
    if (crm_api_url() != api_url) GTEST_SKIP() << "the CRM address is fixed in a build without test hooks";
    AppState app{app_context(), crm.origin()};
    app.xray.data_dir = state.data_dir;
    app.xray.retry_started = true;
    store_key();
    ASSERT_TRUE(save_settings(state, {.clinic_id = "c1"}));
    crm.script(fakes::Reply(200, "{}").after(300ms));

    const shell::Caller bridge{"bridge", "molarix://localhost/bridge.html"};
    std::promise<Answer> switched_on;
    shell::Invocation on{bridge, "xray_enable",
                         {{"settings", XraySettings{.device = "dentwin", .folder = folder.string()}.to_json()}},
                         [&](Answer answer) { switched_on.set_value(std::move(answer)); }};
    std::promise<Answer> switched_off;
    shell::Invocation off{bridge, "xray_disable", Json::object(),
                          [&](Answer answer) { switched_off.set_value(std::move(answer)); }};
    ASSERT_TRUE(invoke_handler(app, on));
    ASSERT_TRUE(invoke_handler(app, off));
    auto on_answer = switched_on.get_future();
    auto off_answer = switched_off.get_future();
    ASSERT_EQ(on_answer.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(off_answer.wait_for(10s), std::future_status::ready);

    const Answer off_result = off_answer.get();
    EXPECT_TRUE(off_result) << off_result.error();
    EXPECT_EQ(on_answer.get().error(), "Рентген не переключён: после этого запроса отправку уже переключили снова");
    EXPECT_FALSE(app.xray.watcher.value);
    EXPECT_FALSE(load_settings(state).enabled);
    unsetenv("MOLARIX_TEST_CRM_ORIGIN");
}

}  // namespace
}  // namespace molarix::xray
