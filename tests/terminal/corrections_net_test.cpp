// The clock, keys and push-target corrections against a fake terminal on a LAN address, run
// inside a network namespace of its own (tests/support/netns_run.sh).

#include <gtest/gtest.h>

#include "build_config.h"
#include "paired_fixture.h"
#include "terminal/buttons.h"
#include "terminal/clock.h"
#include "terminal/connect.h"
#include "terminal/push.h"

namespace molarix::terminal {
namespace {

using testing::json_reply;
using testing::xml_reply;
using testing::xml_refusal;

// Each test sets up the terminal model or scripts a reply, runs one correction, and then compares
// the writes the terminal received with the journal and the live state.
class Corrections : public testing::Paired {
protected:
    // Writes in the order they arrived. A PUT without credentials is left out, so a write that is
    // first challenged and then repeated with Authorization counts once.
    std::vector<fakes::Received> puts() {
        std::vector<fakes::Received> found;
        for (const auto& r : terminal.received())
            if (r.method == "PUT" && r.header("Authorization")) found.push_back(r);
        return found;
    }
    // Opens a session from the saved pairing and keeps just its Isapi, for tests that call the
    // reading and writing functions below the command level.
    Isapi open() {
        auto session = open_saved(state);
        EXPECT_TRUE(session) << session.error();
        return std::move(session->isapi);
    }
};

TEST_F(Corrections, ClockFixWritesNtpThenZoneAndShowsTheNewReading) {
    model.zone = "CST+0:00:00";
    model.time_mode = "manual";
    model.ntp_host = "";
    const auto check = fix_clock(state);
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->ok);
    EXPECT_EQ(check->ntp_host, NTP_HOST);
    const auto written = puts();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].path, "/ISAPI/System/time/ntpServers/1");
    EXPECT_EQ(written[0].body, ntp_server_xml(NTP_HOST).value_or(""));
    EXPECT_EQ(written[0].header("Content-Type"), "application/xml; charset=UTF-8");
    EXPECT_EQ(written[1].path, "/ISAPI/System/time");
    EXPECT_EQ(written[1].body, time_xml().value_or(""));
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].status, "ok");
    EXPECT_EQ(journal()[0].message, fmt::format("часы терминала: пояс CST-5:00:00, NTP {}", NTP_HOST));
    std::lock_guard lock(state.live.mutex);
    EXPECT_EQ(state.live.value.clock, *check);
}

TEST_F(Corrections, ClockFixRefusals) {
    // HTTP 200 is not enough for success: the refusal is in the body, and its sub-status ends up
    // in the message next to the code.
    terminal.script("PUT /ISAPI/System/time/ntpServers/1", xml_reply(xml_refusal("badXmlContent")));
    EXPECT_EQ(fix_clock(state).error(), "NTP не записан: терминал отказал (200, badXmlContent)");
    EXPECT_EQ(puts().size(), 1u);  // the zone is not attempted

    // The scripted NTP refusal was used up by the first attempt, so this time NTP is accepted and
    // the zone fails. The reply has no body, so the message carries the status code alone.
    terminal.script("PUT /ISAPI/System/time", xml_reply("", 403));
    EXPECT_EQ(fix_clock(state).error(), "Часовой пояс не записан: терминал отказал (403)");
    EXPECT_TRUE(journal().empty());
    std::lock_guard lock(state.live.mutex);
    // A failed fix publishes no clock reading and leaves no journal entry, even when its first
    // write went through: the error goes to the caller alone.
    EXPECT_FALSE(state.live.value.clock);
}

// A failed NTP reading does not fail the clock check. The host is reported as empty and the
// verdict still comes from the time itself.
TEST_F(Corrections, ClockReadingWithoutNtpServers) {
    model.ntp_fails = true;
    auto isapi = open();
    const auto check = read_clock(isapi);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->ntp_host, "");
    EXPECT_TRUE(check->ok);
    // One second is allowed because the terminal's time is in whole seconds and the clock may tick
    // between the reading and the comparison.
    EXPECT_LE(std::abs(*check->skew_secs), 1);
}

TEST_F(Corrections, KeysWritesOnlyWhatIsWrongKeepingTheClinicsCaptions) {
    // Indexes count from 0 and key numbers from 1, so these are keys 3, 5 and 6. Key 3 has a blank
    // caption, key 5 the wrong status, and key 6 is switched off.
    model.keys[2] = {{"enable", true}, {"attendanceStatus", "breakOut"}, {"label", " "}};
    model.keys[4] = {{"enable", true}, {"attendanceStatus", "checkIn"}, {"label", "По делам "}};
    model.keys[5] = {{"enable", false}, {"attendanceStatus", "overtimeOut"}, {"label", "Вернулся"}};
    const auto check = apply_buttons_command(state);
    ASSERT_TRUE(check) << check.error();
    EXPECT_TRUE(check->ok);
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& r : puts()) written.emplace_back(r.path, r.body);
    // A blank caption is replaced by the default one, but a caption with text is sent back exactly
    // as read, down to the trailing space of key 5. Keys 1, 2 and 4 and the mode are already right
    // and get no write.
    EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                           {"/ISAPI/AccessControl/keyCfg/3/attendance",
                            R"({"Attendance":{"attendanceStatus":"breakOut","enable":true,"label":"TUSHLIK"}})"},
                           {"/ISAPI/AccessControl/keyCfg/5/attendance",
                            R"({"Attendance":{"attendanceStatus":"overtimeIn","enable":true,"label":"По делам "}})"},
                           {"/ISAPI/AccessControl/keyCfg/6/attendance",
                            R"({"Attendance":{"attendanceStatus":"overtimeOut","enable":true,"label":"Вернулся"}})"}}));
    // Three writes make one journal entry: the command is journalled as a whole.
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].message, "кнопки и ручной режим учёта записаны в терминал");

    // Right as it stands: nothing is written.
    terminal.clear_received();
    ASSERT_TRUE(apply_buttons_command(state));
    EXPECT_TRUE(puts().empty());
}

TEST_F(Corrections, KeysModeIsWrittenAloneWhenOnlyTheModeIsWrong) {
    // The keys keep the fixture's correct values, so the mode is the one thing to correct. This
    // reading has no attendanceStatusTime, yet the write below includes it, so that field does not
    // depend on what was read.
    model.mode = {{"mode", "auto"}, {"reqAttendanceStatus", true}};
    ASSERT_TRUE(apply_buttons_command(state));
    const auto written = puts();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].path, "/ISAPI/AccessControl/Configuration/attendanceMode");
    EXPECT_EQ(written[0].body, R"({"AttendanceMode":{"attendanceStatusTime":20,"mode":"manual","reqAttendanceStatus":true}})");
}

TEST_F(Corrections, KeysRefusedOrNotKept) {
    // With every key off, all six need a write. The refusal of key 4 ends the run there: keys 1 to
    // 3 are already written, 5 and 6 are not attempted.
    for (auto& key : model.keys) key["enable"] = false;
    model.refused_keys = {4};
    EXPECT_EQ(apply_buttons_command(state).error(), "кнопка 4: терминал не подтвердил запись (notSupport)");
    std::vector<std::string> paths;
    // The prefix /ISAPI/AccessControl/keyCfg/ is 28 characters long, so position 28 holds the
    // key's digit.
    for (const auto& r : puts()) paths.push_back(r.path.substr(28, 1));
    EXPECT_EQ(paths, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(journal().empty());

    // The terminal says yes to key 4 but keeps it off: the reading is the answer, journalled.
    model.refused_keys.clear();
    // The scripted reply takes the place of the model's own handling: the terminal answers OK
    // while key 4 stays off in the model, which the reading after the writes then shows.
    terminal.script("PUT /ISAPI/AccessControl/keyCfg/4/attendance?format=json", json_reply(testing::JSON_OK));
    const auto check = apply_buttons_command(state);
    ASSERT_TRUE(check) << check.error();
    // The command itself succeeds, since every write was acknowledged. The failure is in the check
    // it returns, where index 3 is key 4.
    EXPECT_FALSE(check->ok);
    EXPECT_FALSE(check->keys[3].ok);
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].status, "error");
    EXPECT_EQ(journal()[0].message, "терминал сохранил не все кнопки — проверьте на экране терминала");
    std::lock_guard lock(state.live.mutex);
    EXPECT_EQ(state.live.value.buttons, *check);
}

TEST_F(Corrections, PushIntoAnEmptyList) {
    auto isapi = open();
    ASSERT_TRUE(write_push(isapi, testing::paired_push()));
    const auto written = puts();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].path, "/ISAPI/Event/notification/httpHosts/1");
    EXPECT_EQ(written[0].body, http_host_body(testing::paired_push(), "").value_or(""));
}

// Three entries written in different ways. The first has a format to be carried over, and the
// third is on one line with an escaped ampersand, which would show up if entries were parsed and
// rebuilt instead of copied.
const std::string OLD_1 = "<HttpHostNotification>\n<id>1</id>\n<parameterFormatType>XML</parameterFormatType>\n"
                          "<hostName>old.example</hostName>\n</HttpHostNotification>";
const std::string ENTRY_2 = "<HttpHostNotification>\n<id>2</id>\n<hostName>two</hostName>\n</HttpHostNotification>";
const std::string ENTRY_3 = "<HttpHostNotification><id>3</id><url>/x?a=1&amp;b=2</url></HttpHostNotification>";

TEST_F(Corrections, PushFallsBackToTheWholeListWhenTheEntryIsRefused) {
    model.hosts = {OLD_1, ENTRY_2, ENTRY_3};
    model.refuse_single_host = true;
    auto isapi = open();
    ASSERT_TRUE(write_push(isapi, testing::paired_push()));
    const auto written = puts();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].path, "/ISAPI/Event/notification/httpHosts");
    EXPECT_EQ(written[1].body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HttpHostNotificationList version=\"2.0\" "
                               "xmlns=\"https://molarix.example/isapi/ver20/XMLSchema\">\n" +
                                   http_host_xml(testing::paired_push(), "XML", false).value_or("") + "\n" + ENTRY_2 + "\n" + ENTRY_3 +
                                   "\n</HttpHostNotificationList>");
    EXPECT_EQ(model.hosts.size(), 3u);
}

TEST_F(Corrections, PushListIsNotWrittenOverAnEntryItCannotRead) {
    // The opening tag of entry 2 has an attribute, unlike the entries above. A list that cannot be
    // carried over in full is not sent, so the caller gets the refusal of the single write and the
    // model keeps both entries.
    model.hosts = {OLD_1, "<HttpHostNotification version=\"2.0\"><id>2</id></HttpHostNotification>"};
    model.refuse_single_host = true;
    auto isapi = open();
    EXPECT_EQ(write_push(isapi, testing::paired_push()).error(), "терминал отказал (200, notSupport)");
    EXPECT_EQ(puts().size(), 1u);
    EXPECT_EQ(model.hosts.size(), 2u);
}

TEST_F(Corrections, PushVerificationAndAuth) {
    auto isapi = open();
    // The acknowledgement alone is not believed: the list is read back, and a target that differs
    // from the one sent is an error.
    terminal.script("PUT /ISAPI/Event/notification/httpHosts/1", xml_reply(testing::XML_OK));  // taken, not kept
    EXPECT_EQ(write_push(isapi, testing::paired_push()).error(),
              "терминал сохранил другие настройки отправки — проверьте «Мониторинг HTTP» на терминале");

    // The password changes on the terminal between the reading and the write.
    terminal.clear_received();
    // Changing the password inside the handler lets this reading pass with the old one, so the
    // write is the first request to fail on it.
    terminal.respond("GET /ISAPI/Event/notification/httpHosts", [&](const fakes::Received&) {
        terminal.set_password("changed");
        return xml_reply("<HttpHostNotificationList/>");
    });
    // A refused password is reported as such and does not lead to the whole-list write, which
    // would be one more attempt with the same wrong password.
    EXPECT_EQ(write_push(isapi, testing::paired_push()).error(), "терминал не принял пароль admin");
    for (const auto& r : terminal.received())
        EXPECT_FALSE(r.method == "PUT" && r.path == "/ISAPI/Event/notification/httpHosts");
}

TEST_F(Corrections, PushCommandMarksTheSettingsAndLeavesTheCycleCheckAlone) {
    const auto applied = apply_push_command(state);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(load_settings(state).push_applied);
    // The command records in the settings that the push target was applied, but leaves this
    // process-wide flag unset, so the background cycle still makes its own check.
    EXPECT_FALSE(PUSH_CHECKED.load());
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].message, "отправка событий записана в терминал");
    // The push password is part of what was written to the terminal and must not leak into the
    // journal.
    for (const auto& e : journal()) EXPECT_EQ(e.message.find(testing::PUSH_PASSWORD), std::string::npos);

    // The removals go in this order to tell the two errors apart. First the secret alone is gone.
    // Then both files are gone, and the answer is about the pairing, so the settings are looked at
    // before the secret.
    std::filesystem::remove(secret_file(state, Secret::PushPassword));
    EXPECT_EQ(apply_push_command(state).error(), "Пароль отправки не сохранён — подключите терминал заново новым кодом");
    std::filesystem::remove(settings_file(state));
    EXPECT_EQ(apply_push_command(state).error(), "Сначала подключите терминал");
}

}  // namespace
}  // namespace molarix::terminal
