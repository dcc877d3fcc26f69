// The pure parts of server-issued jobs: reading a job, its description, employee and finger
// numbers, names for the terminal, fingerprint status answers and failure bodies.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "build_config.h"

#include "terminal/jobs/enroll.h"
#include "terminal/jobs/jobs.h"
#include "terminal/status.h"

namespace molarix::terminal {
namespace {

using jobs::Code;
using nlohmann::json;

// A row expects either the whole Job or nullopt, so a field read wrongly shows even in a row that
// is about another field. A job is refused when its id is empty or not text, when its kind is
// unknown (case counts, see "Enroll"), or when it would clear fingers or remove a user without an
// employee number. Enrolment may come without a number, which then stays nullopt (j3).
TEST(JobReading, KindsIdsAndNumbers) {
    struct Case {
        const char* job;
        std::optional<jobs::Job> want;
    };
    using jobs::Kind;
    // Absent fields get defaults: fingerMax becomes 2, and a name that is not text becomes empty.
    // In j1 the list ["7",9,"",null] turns into {"7","9"}: numbers become texts, and empty or null
    // entries drop out. A usedNumbers that is no list at all (j4) counts as empty and does not
    // spoil the job.
    const Case cases[] = {
        {R"({"id":"j1","name":"Иванова","employeeNo":"42","fingerMax":3,"usedNumbers":["7",9,"",null]})",
         jobs::Job{"j1", Kind::Enroll, "Иванова", "42", 3, {"7", "9"}}},
        // Without a kind a job enrols; numbers may come as texts and ids as numbers.
        {R"({"id":"j2","employeeNo":17,"fingerMax":"3"})", jobs::Job{"j2", Kind::Enroll, "", "17", 3, {}}},
        {R"({"id":"j3","kind":"enroll","name":5})", jobs::Job{"j3", Kind::Enroll, "", std::nullopt, 2, {}}},
        {R"({"id":"j4","kind":"clear_fingers","employeeNo":"8","usedNumbers":"1"})",
         jobs::Job{"j4", Kind::ClearFingers, "", "8", 2, {}}},
        {R"({"id":"j5","kind":"remove_user","employeeNo":"9"})", jobs::Job{"j5", Kind::RemoveUser, "", "9", 2, {}}},
        {R"({"id":"j6","kind":"Enroll"})", std::nullopt},
        {R"({"id":"j7","kind":"remove_user"})", std::nullopt},
        {R"({"id":"j8","kind":"clear_fingers","employeeNo":""})", std::nullopt},
        {R"({"id":"","kind":"enroll"})", std::nullopt},
        {R"({"id":12})", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::read_job(json::parse(c.job)), c.want) << c.job;
}

TEST(JobReading, Description) {
    using jobs::Kind;
    // The name wins over the number: "Петров" with number 5 is shown as the name alone. The number
    // stands in for an empty name, and "?" for a missing number.
    EXPECT_EQ(jobs::what({"1", Kind::Enroll, "", "42", 2, {}}), "запись пальца: № 42");
    EXPECT_EQ(jobs::what({"1", Kind::Enroll, "", std::nullopt, 2, {}}), "запись пальца: № ?");
    EXPECT_EQ(jobs::what({"1", Kind::ClearFingers, "Петров", "5", 2, {}}), "удаление пальцев: Петров");
    EXPECT_EQ(jobs::what({"1", Kind::RemoveUser, "", "5", 2, {}}), "уволенный убирается с терминала: № 5");
}

TEST(JobFailures, BodiesAndJournalTexts) {
    // The whole text can be compared because nlohmann's json writes its keys in alphabetical
    // order. An empty detail stays in the body, while a missing finger count leaves its key out
    // altogether.
    EXPECT_EQ(jobs::fail_body({Code::FingerLimit, "", 2}).dump(), R"({"detail":"","error":"finger_limit","fingerprints":2})");
    EXPECT_EQ(jobs::fail_body({Code::TerminalUnreachable, "нет", std::nullopt}).dump(),
              R"({"detail":"нет","error":"terminal_unreachable"})");
    struct Case {
        Code code;
        const char* name;
        const char* detail;
        const char* journal;
    };
    // Rows with the detail "x" show codes whose fixed sentence hides the detail. Codes without a
    // sentence of their own show the detail, as "нет ответа" does, and fall back to the code's
    // name when the detail is empty, as with no_free_slot.
    const Case cases[] = {
        {Code::TerminalAuth, "terminal_auth", "x", "терминал не принял пароль admin"},
        {Code::TerminalUnreachable, "terminal_unreachable", "нет ответа", "нет ответа"},
        {Code::UserCreateFailed, "user_create_failed", "", "user_create_failed"},
        {Code::CaptureTimeout, "capture_timeout", "", "палец не приложили вовремя"},
        {Code::CaptureFailed, "capture_failed", "x", "палец не считался, приложите плотнее и попробуйте ещё раз"},
        {Code::WriteFailed, "write_failed", "x", "терминал не сохранил палец"},
        {Code::MemoryFull, "memory_full", "память", "память"},
        {Code::FingerDuplicate, "finger_duplicate", "", "finger_duplicate"},
        {Code::NoFreeSlot, "no_free_slot", "", "no_free_slot"},
        {Code::FingerLimit, "finger_limit", "", "finger_limit"},
        {Code::DeleteFailed, "delete_failed", "остались", "остались"},
    };
    for (const auto& c : cases) {
        // Both sides are C strings, so EXPECT_EQ would compare addresses here instead of letters.
        EXPECT_STREQ(jobs::code_name(c.code), c.name);
        EXPECT_EQ(jobs::journal_text({c.code, c.detail, std::nullopt}), c.journal) << c.name;
    }
}

TEST(EnrollNumbers, NextEmployeeNumber) {
    // The answer is the highest usable number of both lists plus one. " 12 " and "+30" are read as
    // 12 and 30, "A5" is skipped, and the twenty nines are skipped because they do not fit in 64
    // bits, so 30 gives 31.
    EXPECT_EQ(enroll::next_employee_no({"7", " 12 ", "A5"}, {"+30", "99999999999999999999"}), "31");
    // Numbers are compared by value: as texts, "8" would beat "10" and the answer would be 9, not
    // 11.
    EXPECT_EQ(enroll::next_employee_no({"3", "8"}, {"10", "2"}), "11");
    // None of these reads as a whole number of zero or more, so counting starts at 1, just as with
    // empty lists.
    EXPECT_EQ(enroll::next_employee_no({"", "-4", "x"}, {"+", "1.5"}), "1");
    EXPECT_EQ(enroll::next_employee_no({}, {}), "1");
    // 18446744073709551615 is the largest 64-bit value, and one below it still counts up normally.
    EXPECT_EQ(enroll::next_employee_no({"18446744073709551614"}, {}), "18446744073709551615");
    // The largest 64-bit value is still read, but adding one in 64 bits would wrap to 0, so the
    // result has to be carried past that width.
    EXPECT_EQ(enroll::next_employee_no({"5"}, {"18446744073709551615"}), "18446744073709551616");
}

TEST(EnrollNumbers, FingerIds) {
    using Ids = std::vector<std::uint64_t>;
    // With a list of taken ids the lowest free id from 1 to 10 is picked. The finger count is not
    // used to guess here: 3 + 1 would give 4, which is taken, while 3 is free.
    EXPECT_EQ(enroll::pick_finger_id(Ids{1, 2, 4}, 3), 3u);
    EXPECT_EQ(enroll::pick_finger_id(Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}, 9), 10u);
    EXPECT_EQ(enroll::pick_finger_id(Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10), std::nullopt);
    // Without a list the count is all there is to go by, so the next id is count + 1, and a count
    // of 10 leaves no id.
    EXPECT_EQ(enroll::pick_finger_id(std::nullopt, 3), 4u);
    EXPECT_EQ(enroll::pick_finger_id(std::nullopt, 9), 10u);
    EXPECT_EQ(enroll::pick_finger_id(std::nullopt, 10), std::nullopt);
}

TEST(EnrollNames, CleanedForTheTerminal) {
    // The limit is 32 bytes, not letters. "Ж" takes 2 bytes in UTF-8, so 40 letters are 80 bytes
    // and 16 of them remain.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "Ж";
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "Ж";
    EXPECT_EQ(enroll::terminal_name(forty), sixteen);
    // A control character is dropped and not turned into a blank, so the two words join.
    EXPECT_EQ(enroll::terminal_name("Анна\tПетрова"), "АннаПетрова");
    // Bytes c2 85 are one control character in UTF-8 and must go as a pair, since a lone c2 would
    // leave broken text. The blank between the words stays, those at the ends do not.
    EXPECT_EQ(enroll::terminal_name("  Ivan\x7f \xc2\x85Petrov\n "), "Ivan Petrov");
    // Cut at 32 bytes right after a blank: the blank goes too.
    EXPECT_EQ(enroll::terminal_name("Aleksandra Konstantinovna Ivanov Smith"), "Aleksandra Konstantinovna Ivanov");
    // "Aleksandra Konstantinovna Ivano" is 31 bytes, so byte 32 is the blank that gets trimmed.
    // The name above fills the 32 bytes exactly and loses nothing.
    EXPECT_EQ(enroll::terminal_name("Aleksandra Konstantinovna Ivano Smith"), "Aleksandra Konstantinovna Ivano");
    // A 3-byte letter that would pass 32 bytes ends the name.
    EXPECT_EQ(enroll::terminal_name(std::string(30, 'a') + "€b"), std::string(30, 'a'));
}

TEST(EnrollStatus, FingerprintStatusAnswers) {
    using K = enroll::FingerStatus::Kind;
    struct Case {
        const char* answer;
        K kind;
        Code code;
        const char* detail;
    };
    // An entry's own status decides first, 1 being done. A status of 0 keeps the wait going until
    // totalStatus is 1, when it counts as a failed write. A failing number without a code of its
    // own becomes WriteFailed with "код N" in the detail, plus the message if that is text.
    // Answers with no entry to read count as working, unless statusCode is 1 or statusString is
    // exactly "OK".
    const Case cases[] = {
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":1}]}})", K::Done, {}, ""},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":"3","errorMsg":"bad"}]}})", K::Failed,
         Code::CaptureFailed, "bad"},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":4}]}})", K::Failed, Code::MemoryFull, ""},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":5,"errorMsg":"dup"}]}})", K::Failed,
         Code::FingerDuplicate, "dup"},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":11}]}})", K::Failed, Code::UserCreateFailed, ""},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":7,"errorMsg":"сбой"}]}})", K::Failed,
         Code::WriteFailed, "код 7, сбой"},
        {R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":7,"errorMsg":5}]}})", K::Failed,
         Code::WriteFailed, "код 7"},
        {R"({"FingerPrintStatus":{"totalStatus":0,"StatusList":[{"cardReaderRecvStatus":0}]}})", K::Working, {}, ""},
        {R"({"FingerPrintStatus":{"totalStatus":1,"StatusList":[{"cardReaderRecvStatus":0}]}})", K::Failed,
         Code::WriteFailed, "код 0"},
        {R"({"FingerPrintStatus":{"totalStatus":"1","StatusList":[{}]}})", K::Done, {}, ""},
        {R"({"FingerPrintStatus":{"StatusList":[]}})", K::Working, {}, ""},
        {R"({"FingerPrintStatus":null})", K::Working, {}, ""},
        {R"({"statusCode":1})", K::Done, {}, ""},
        {R"({"statusString":"OK"})", K::Done, {}, ""},
        {R"({"statusString":"okay"})", K::Working, {}, ""},
        {R"(null)", K::Working, {}, ""},
    };
    for (const auto& c : cases) {
        const auto status = enroll::parse_finger_status(json::parse(c.answer));
        EXPECT_EQ(status.kind, c.kind) << c.answer;
        // Rows that do not fail carry a placeholder code, so the failure is compared for failed
        // rows alone.
        if (c.kind == K::Failed) {
            EXPECT_EQ(status.failure.code, c.code) << c.answer;
            EXPECT_EQ(status.failure.detail, c.detail) << c.answer;
        }
    }
}

// The Terminal tab asks about the NTP host that the program itself writes, whatever the build.
TEST(TerminalTab, AsksAboutTheNtpHostTheCorrectionWrites) {
    TerminalState state;
    state.data_dir = std::filesystem::temp_directory_path() / "molarix-no-such-folder";
    EXPECT_EQ(status(state).to_json()["ntp_host"], std::string(NTP_HOST));
    // If the page cannot be opened the text stays empty, and the first search below fails. That
    // matters because the second search would succeed on empty text.
    std::ifstream page(std::string(MOLARIX_SOURCE_DIR) + "/pages/bridge.html");
    std::stringstream text;
    text << page.rdbuf();
    EXPECT_NE(text.str().find("+ st.ntp_host + \"?\""), std::string::npos);
    // The page has to take the host from the status answer; a copy written into it would go stale
    // when a build sets another NTP_HOST.
    EXPECT_EQ(text.str().find(std::string(NTP_HOST)), std::string::npos);
}

}  // namespace
}  // namespace molarix::terminal
