// Server-issued jobs against a fake terminal on a LAN address and the fake CRM server: the
// enrolment operations, each job kind with its stage reports and journal lines, and draining.

#include <thread>

#include <gtest/gtest.h>

#include "jobs_fixture.h"
#include "terminal/jobs/jobs.h"
#include "terminal/journal.h"
#include "terminal/xml.h"

namespace molarix::terminal {
namespace {

using fakes::Reply;
using nlohmann::json;
using testing::text_reply;
using testing::xml_reply;

// Plays both neighbours of the bridge: a test prepares replies for the terminal and the CRM, hands
// a job to jobs::run or jobs::drain, and compares the terminal's request sequence, the stage
// reports and the newest journal line. The constants below serve as reply keys and also match what
// terminal_lines() returns, so one string both prepares and checks a request. script() queues a
// reply for one use, and answer() sets a standing one that applies once the queue for that request
// is empty. Jobs runs single jobs with a working password; Drain starts with the password marked
// as refused.
const std::string SEARCH = "POST /ISAPI/AccessControl/UserInfo/Search?format=json";
const std::string RECORD = "POST /ISAPI/AccessControl/UserInfo/Record?format=json";
const std::string FINGERS = "POST /ISAPI/AccessControl/FingerPrintUpload?format=json";
const std::string CAPTURE = "POST /ISAPI/AccessControl/CaptureFingerPrint";
const std::string SETUP = "PUT /ISAPI/AccessControl/FingerPrint/SetUp?format=json";
const std::string DOWNLOAD = "POST /ISAPI/AccessControl/FingerPrintDownload?format=json";
const std::string PROGRESS = "GET /ISAPI/AccessControl/FingerPrintProgress?format=json";
const std::string DELETE_FINGERS = "PUT /ISAPI/AccessControl/FingerPrint/Delete?format=json";
const std::string FINGERS_DELETING = "GET /ISAPI/AccessControl/FingerPrint/DeleteProcess?format=json";
const std::string DELETE_USER = "PUT /ISAPI/AccessControl/UserInfoDetail/Delete?format=json";
const std::string USER_DELETING = "GET /ISAPI/AccessControl/UserInfoDetail/DeleteProcess?format=json";
const char* REPORT = "attendance_terminal_job_report";

// numOfFP is what the jobs take as the person's finger count, and the match count follows the
// list, so an empty list is a valid answer meaning that nobody was found.
std::string users(const std::vector<std::pair<std::string, int>>& people, const char* status = "OK") {
    json list = json::array();
    for (const auto& [no, fingers] : people) list.push_back({{"employeeNo", no}, {"name", "N" + no}, {"numOfFP", fingers}});
    return json{{"UserInfoSearch", {{"UserInfo", list}, {"numOfMatches", people.size()}, {"responseStatusStrg", status}}}}
        .dump();
}
const std::string NOBODY = users({});
const std::string CONFIRMED = R"({"statusCode":1,"statusString":"OK"})";
const std::string NO_FINGERS = R"({"FingerPrintInfo":{"status":"NoFP"}})";
const std::string STORED = R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":1}]}})";
// The blanks around the finger data must be gone by the time it is written: the setup request is
// expected to carry QUJDRA== bare.
const std::string FINGER_XML =
    "<CaptureFingerPrint><fingerData> QUJDRA== </fingerData><fingerNo>1</fingerNo>"
    "<fingerPrintQuality>87</fingerPrintQuality></CaptureFingerPrint>";

// A global, because no_pause is a plain function with no access to the fixture; SetUp sets it back
// to 0 for each test.
int pauses = 0;
// Stands in for the wait between polls. It checks that a one-second wait was asked for and returns
// at once, so pauses counts the polling rounds.
void no_pause(std::chrono::milliseconds wait) {
    EXPECT_EQ(wait, std::chrono::seconds(1));
    ++pauses;
}

class Jobs : public testing::PairedTerminal {
protected:
    void SetUp() override {
        PairedTerminal::SetUp();
        pauses = 0;
        std::lock_guard lock(state.last_users_sync.mutex);
        // A recent sync time gives the enrolment test something to see disappear: a finished
        // enrolment clears it.
        state.last_users_sync.value = std::chrono::steady_clock::now();
    }
    // The result of read_job is used without a check, so the text must be a job it can read;
    // unreadable ones are tested through drain.
    void run(const char* job) { jobs::run(state, *jobs::read_job(json::parse(job)), no_pause); }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& b : bodies(REPORT)) out.push_back(b["stage"]);
        return out;
    }
    Isapi open() {
        auto isapi = jobs::open_terminal(state);
        EXPECT_TRUE(isapi);
        return std::move(*isapi);
    }
};

TEST_F(Jobs, EnrolmentChoosesTheNumberCreatesThePersonAndReportsEachStage) {
    // The new number is one above the highest known on either side: 3 and 8 on the terminal, 10
    // and 2 in the job, hence 11. The comparison is by value; as text, 8 would beat 10.
    terminal.script(SEARCH, text_reply(users({{"3", 1}, {"8", 0}})));
    terminal.script(SEARCH, text_reply(users({{"11", 1}})));
    terminal.answer(RECORD, text_reply(CONFIRMED));
    terminal.answer(FINGERS, text_reply(NO_FINGERS));
    terminal.answer(CAPTURE, xml_reply(FINGER_XML));
    terminal.answer(SETUP, text_reply(STORED));

    // The name goes to the terminal and the reports without its outer blanks and without the tab,
    // while the journal keeps it as the job gave it.
    run(R"({"id":"j1","kind":"enroll","name":"  Анна\tПетрова ","usedNumbers":["10","2"],"fingerMax":3})");

    EXPECT_EQ(terminal_lines(), (std::vector<std::string>{SEARCH, RECORD, FINGERS, CAPTURE, SETUP, SEARCH}));
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/UserInfo/Record").at(0).body,
              R"({"UserInfo":{"RightPlan":[{"doorNo":1,"planTemplateNo":"1"}],"Valid":{"beginTime":"2000-01-01T00:00:00",)"
              R"("enable":true,"endTime":"2037-12-31T23:59:59","timeType":"local"},"doorRight":"1","employeeNo":"11",)"
              R"("name":"АннаПетрова","userType":"normal"}})");
    const auto capture = terminal_requests("/ISAPI/AccessControl/CaptureFingerPrint").at(0);
    EXPECT_EQ(capture.header("Content-Type"), "application/xml; charset=UTF-8");
    EXPECT_EQ(capture.body, "<CaptureFingerPrintCond version=\"2.0\" xmlns=\"" + std::string(ISAPI_XMLNS) +
                                "\"><fingerNo>1</fingerNo></CaptureFingerPrintCond>");
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/FingerPrint/SetUp").at(0).body,
              R"({"FingerPrintCfg":{"employeeNo":"11","enableCardReader":[1],"fingerData":"QUJDRA==","fingerPrintID":1,)"
              R"("fingerType":"normalFP"}})");
    const auto searches = terminal_requests("/ISAPI/AccessControl/UserInfo/Search");
    const auto lookup = json::parse(searches.at(1).body)["UserInfoSearchCond"];
    EXPECT_EQ(lookup["EmployeeNoList"].dump(), R"([{"employeeNo":"11"}])");
    EXPECT_NE(lookup["searchID"], json::parse(searches.at(0).body)["UserInfoSearchCond"]["searchID"]);

    const auto reports = bodies(REPORT);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].dump(), R"({"employeeNo":"11","fingerprints":0,"jobId":"j1","name":"АннаПетрова","stage":"user"})");
    EXPECT_EQ(reports[1].dump(), R"({"fingerNo":1,"jobId":"j1","stage":"capture"})");
    EXPECT_EQ(reports[2].dump(), R"({"jobId":"j1","stage":"writing"})");
    EXPECT_EQ(reports[3].dump(), R"({"fingerprints":1,"jobId":"j1","stage":"done"})");
    EXPECT_EQ(crm.received().at(0).header("X-Attendance-Terminal"), testing::DEVICE_KEY);

    const auto entries = journal();
    // The journal reads newest first: entry 1 was written when the job began, entry 0 when it
    // ended.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].status, "work");
    EXPECT_EQ(entries[1].message, "запись пальца:   Анна\tПетрова ");
    EXPECT_EQ(entries[0].status, "ok");
    EXPECT_EQ(entries[0].message, "запись пальца:   Анна\tПетрова  — готово (№ 11)");
    std::lock_guard lock(state.last_users_sync.mutex);
    EXPECT_FALSE(state.last_users_sync.value);
}

TEST_F(Jobs, EnrolmentOfAKnownPersonUsesTheFreeFingerAndTheTerminalsCount) {
    // Two fingers against a limit of 3 leave room for one more. The job gives the person's number
    // as a JSON number and the limit as text, and both are accepted.
    terminal.script(SEARCH, text_reply(users({{"42", 2}})));
    terminal.script(SEARCH, text_reply(NOBODY));  // the second look-up finds nothing: the count goes up by one
    // Three pages of one list. The used slots are 1, 2 and 4, whether given as numbers or text, so
    // slot 3 is free. The third page brings nothing new, and reading stops there although its
    // status is still OK.
    terminal.script(FINGERS, text_reply(R"({"FingerPrintInfo":{"status":"OK","FingerPrintList":[{"fingerPrintID":1},{"fingerPrintID":"2"}]}})"));
    terminal.script(FINGERS, text_reply(R"({"FingerPrintInfo":{"status":"ok","FingerPrintList":[{"fingerPrintID":2},{"fingerPrintID":4}]}})"));
    terminal.script(FINGERS, text_reply(R"({"FingerPrintInfo":{"status":"OK","FingerPrintList":[{"fingerPrintID":4}]}})"));
    terminal.answer(CAPTURE, xml_reply(FINGER_XML));
    // An older terminal: the setup request is unknown, the download form stores it.
    terminal.answer(SETUP, text_reply(R"({"statusCode":4})", 404));
    terminal.answer(DOWNLOAD, text_reply(CONFIRMED));
    // totalStatus 0 means another round, 1 ends the wait; the two rounds give the two pauses
    // counted below.
    terminal.script(PROGRESS, text_reply(R"({"FingerPrintStatus":{"totalStatus":0,"StatusList":[{"cardReaderRecvStatus":0}]}})"));
    terminal.answer(PROGRESS, text_reply(R"({"FingerPrintStatus":{"totalStatus":1}})"));

    run(R"({"id":"j2","employeeNo":42,"fingerMax":"3"})");

    EXPECT_EQ(terminal_lines(),
              (std::vector<std::string>{SEARCH, FINGERS, FINGERS, FINGERS, CAPTURE, SETUP, DOWNLOAD, PROGRESS, PROGRESS, SEARCH}));
    const auto lists = terminal_requests("/ISAPI/AccessControl/FingerPrintUpload");
    EXPECT_EQ(json::parse(lists[0].body)["FingerPrintCond"]["searchID"], json::parse(lists[2].body)["FingerPrintCond"]["searchID"]);
    EXPECT_EQ(json::parse(lists[0].body).dump().find(R"("cardReaderNo":1,"employeeNo":"42")") != std::string::npos, true);
    // The fallback sends the same body again to the older address, so the finger need not be
    // captured twice.
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/FingerPrintDownload").at(0).body,
              terminal_requests("/ISAPI/AccessControl/FingerPrint/SetUp").at(0).body);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(stages(), (std::vector<std::string>{"capture", "writing", "done"}));
    EXPECT_EQ(bodies(REPORT)[0]["fingerNo"], 3);
    EXPECT_EQ(bodies(REPORT)[2]["fingerprints"], 3);
    EXPECT_EQ(journal().at(0).message, "запись пальца: № 42 — готово (№ 42)");
}

struct FailureCase {
    const char* name;
    // Set as standing answers, so a request repeated by polling gets the same reply again.
    std::vector<std::pair<std::string, Reply>> replies;
    const char* job;
    const char* failure;       // the failure body reported
    std::string last_request;  // the last one the terminal saw
    const char* journal_tail;
};

// Without fingerMax in the job two fingers already reach the limit. A limit of 20 passes that
// check with one finger, but the list then shows slots 1 to 10 all taken, which is a different
// failure. A 500 to the user search is reported under terminal_unreachable, with the status in the
// detail. A progress reply that cannot be read does not fail the job by itself: polling goes on
// until the rounds run out, and that does. The journal shows a fixed sentence for some codes and
// the terminal's own detail for others.
const FailureCase FAILURES[] = {
    {"finger limit", {{SEARCH, text_reply(users({{"5", 2}}))}}, R"({"id":"a","employeeNo":"5"})",
     R"({"detail":"","error":"finger_limit","fingerprints":2})", SEARCH, "не вышло: finger_limit"},
    {"no free slot",
     {{SEARCH, text_reply(users({{"5", 1}}))},
      {FINGERS, text_reply(R"({"FingerPrintInfo":{"status":"OK","FingerPrintList":[{"fingerPrintID":1},{"fingerPrintID":2},)"
                           R"({"fingerPrintID":3},{"fingerPrintID":4},{"fingerPrintID":5},{"fingerPrintID":6},)"
                           R"({"fingerPrintID":7},{"fingerPrintID":8},{"fingerPrintID":9},{"fingerPrintID":10}]}})")}},
     R"({"id":"a","employeeNo":"5","fingerMax":20})", R"({"detail":"","error":"no_free_slot"})", FINGERS,
     "не вышло: no_free_slot"},
    {"person not created",
     {{SEARCH, text_reply(NOBODY)}, {RECORD, text_reply(R"({"statusCode":4,"subStatusCode":"employeeNoAlreadyExist"})")}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"employeeNoAlreadyExist","error":"user_create_failed"})", RECORD,
     "не вышло: employeeNoAlreadyExist"},
    {"users unreadable", {{SEARCH, text_reply("{}", 500)}}, R"({"id":"a"})",
     R"x({"detail":"терминал отказал (500)","error":"terminal_unreachable"})x", SEARCH, "не вышло: терминал отказал (500)"},
    {"finger not read",
     {{SEARCH, text_reply(users({{"5", 0}}))}, {FINGERS, text_reply(NO_FINGERS)},
      {CAPTURE, xml_reply("<ResponseStatus><statusCode>6</statusCode><subStatusCode>badQuality</subStatusCode></ResponseStatus>")}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"badQuality","error":"capture_failed"})", CAPTURE,
     "не вышло: палец не считался, приложите плотнее и попробуйте ещё раз"},
    {"memory full",
     {{SEARCH, text_reply(users({{"5", 0}}))}, {FINGERS, text_reply(NO_FINGERS)}, {CAPTURE, xml_reply(FINGER_XML)},
      {SETUP, text_reply(R"({"FingerPrintStatus":{"StatusList":[{"cardReaderRecvStatus":4,"errorMsg":"память заполнена"}]}})")}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"память заполнена","error":"memory_full"})", SETUP,
     "не вышло: память заполнена"},
    {"write never finishes",
     {{SEARCH, text_reply(users({{"5", 0}}))}, {FINGERS, text_reply(NO_FINGERS)}, {CAPTURE, xml_reply(FINGER_XML)},
      {SETUP, text_reply(R"({"FingerPrintStatus":{}})")}, {PROGRESS, text_reply("not json")}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"терминал не закончил запись","error":"write_failed"})", PROGRESS,
     "не вышло: терминал не сохранил палец"},
    {"finger status nested too deep",
     {{SEARCH, text_reply(users({{"5", 0}}))}, {FINGERS, text_reply(NO_FINGERS)}, {CAPTURE, xml_reply(FINGER_XML)},
      {SETUP, text_reply(testing::deep_json())}, {PROGRESS, text_reply(testing::deep_json())}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"терминал не закончил запись","error":"write_failed"})", PROGRESS,
     "не вышло: терминал не сохранил палец"},
    {"download form refused",
     {{SEARCH, text_reply(users({{"5", 0}}))}, {FINGERS, text_reply(NO_FINGERS)}, {CAPTURE, xml_reply(FINGER_XML)},
      {SETUP, text_reply("{}", 404)}, {DOWNLOAD, text_reply(R"({"statusCode":6})")}},
     R"({"id":"a","employeeNo":"5"})", R"({"detail":"терминал не принял отпечаток","error":"write_failed"})", DOWNLOAD,
     "не вышло: терминал не сохранил палец"},
};

// Jobs already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class EnrolmentFailures : public Jobs, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EnrolmentFailures, ReportFailedWithTheCodeAndStopThere) {
    const auto& c = GetParam();
    for (const auto& [line, reply] : c.replies) terminal.answer(line, reply);
    run(c.job);
    const auto lines = terminal_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_request);
    const auto reports = bodies(REPORT);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["stage"], "failed");
    auto failure = reports.back();
    // What is left is compared as a whole, so an extra field fails too, such as a fingerprints
    // count where none belongs.
    failure.erase("jobId");
    failure.erase("stage");
    EXPECT_EQ(failure.dump(), c.failure);
    const auto entry = journal().at(0);
    EXPECT_EQ(entry.status, "error");
    EXPECT_TRUE(entry.message.ends_with(std::string("— ") + c.journal_tail)) << entry.message;
}

INSTANTIATE_TEST_SUITE_P(Jobs, EnrolmentFailures, ::testing::ValuesIn(FAILURES),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) if (ch == ' ') ch = '_';
                             return name;
                         });

TEST_F(Jobs, ACaptureWithoutAnyAnswerIsATimeout) {
    // Opened first, while the terminal still runs, so that the failure comes from the capture and
    // not from the login.
    Isapi isapi = open();
    terminal.~FakeTerminal();  // the reader stays silent: no reply comes at all
    const auto got = enroll::capture_finger(isapi, 1);
    // Destroyed by hand, the member has to exist again before the fixture destroys it once more.
    // This comes ahead of ASSERT_FALSE, which may leave the test early.
    new (&terminal) fakes::FakeTerminal(testing::terminal_on_lan());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (jobs::JobFailure{jobs::Code::CaptureTimeout, "", std::nullopt}));
}

TEST_F(Jobs, AStageReportTheServerRefusesInterruptsTheJob) {
    // Person 5 exists, so no user stage is reported and the two CRM replies below fall to capture
    // and writing.
    terminal.answer(SEARCH, text_reply(users({{"5", 0}})));
    terminal.answer(FINGERS, text_reply(NO_FINGERS));
    terminal.answer(CAPTURE, xml_reply(FINGER_XML));
    crm.script(text_reply("{}"));         // capture
    crm.script(text_reply("{}", 409));    // writing: closed in the CRM meanwhile
    run(R"({"id":"j","employeeNo":"5","name":"Иванова"})");
    EXPECT_EQ(stages(), (std::vector<std::string>{"capture", "writing"}));
    EXPECT_EQ(terminal_lines().back(), CAPTURE);  // never stored
    // The time is taken from the entry itself because it cannot be known in advance. A 409 means
    // that the server cancelled the job and gives stopped; the 503 further down counts as a lost
    // link and gives error.
    EXPECT_EQ(journal().at(0), (JournalEntry{journal().at(0).at, "stopped", "запись пальца: Иванова — отменено в Molarix"}));

    terminal.answer(RECORD, text_reply(CONFIRMED));
    crm.script(text_reply("{}", 503));  // the "user" report of a new person
    terminal.clear_received();
    // With neither a number nor a name the job creates a new person, and the journal has just "№
    // ?" to call it.
    run(R"({"id":"k"})");
    EXPECT_EQ(terminal_lines(), (std::vector<std::string>{SEARCH, RECORD}));
    EXPECT_EQ(journal().at(0).status, "error");
    EXPECT_EQ(journal().at(0).message, "запись пальца: № ? — прервано: нет связи с сервером Molarix");
}

TEST_F(Jobs, ADoneReportTheServerRefusesStillShowsTheWorkDone) {
    // Nobody is found, so there are no fingers to delete and the job counts as done with 0.
    terminal.answer(SEARCH, text_reply(NOBODY));
    crm.set_fallback(text_reply("{}", 404));
    run(R"({"id":"j","kind":"clear_fingers","employeeNo":"77"})");
    EXPECT_EQ(bodies(REPORT).at(0).dump(), R"({"fingerprints":0,"jobId":"j","stage":"done"})");
    // A refused final report does not turn the work into a failure: the journal says that it was
    // done on the terminal, yet marks the line as an error.
    EXPECT_EQ(journal().at(0).message, "удаление пальцев: № 77 — на терминале сделано, но Molarix не принял итог");
    EXPECT_EQ(journal().at(0).status, "error");
}

TEST_F(Jobs, ClearingFingersDeletesAndWaitsThenChecks) {
    // One finger is left after the delete. That decides the outcome: an accepted request and a
    // success status are not enough while the second look-up still counts fingers.
    terminal.script(SEARCH, text_reply(users({{"7", 2}})));
    terminal.script(SEARCH, text_reply(users({{"7", 1}})));
    terminal.answer(DELETE_FINGERS, text_reply(R"({"statusCode":"1"})"));
    // The status need not sit under the first key of the reply. A numeric status and an object
    // without one are passed over, so the first reply means processing and the second success.
    terminal.script(FINGERS_DELETING, text_reply(R"({"a":{"status":5},"b":{"status":"processing"}})"));
    terminal.answer(FINGERS_DELETING, text_reply(R"({"a":{"note":1},"b":{"status":"success"}})"));
    run(R"({"id":"j","kind":"clear_fingers","employeeNo":"7"})");
    EXPECT_EQ(terminal_lines(), (std::vector<std::string>{SEARCH, DELETE_FINGERS, FINGERS_DELETING, FINGERS_DELETING, SEARCH}));
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/FingerPrint/Delete").at(0).body,
              R"({"FingerPrintDelete":{"EmployeeNoDetail":{"employeeNo":"7"},"mode":"byEmployeeNo"}})");
    EXPECT_EQ(bodies(REPORT).at(0).dump(),
              R"({"detail":"пальцы остались на терминале","error":"delete_failed","fingerprints":1,"jobId":"j","stage":"failed"})");
    EXPECT_EQ(journal().at(0).message, "удаление пальцев: № 7 — не вышло: пальцы остались на терминале");
}

TEST_F(Jobs, DeleteAndWaitOutcomes) {
    Isapi isapi = open();
    struct Case {
        Reply answer;
        std::vector<Reply> progress;
        std::optional<jobs::JobFailure> want;
        // Waits asked for, one for each progress request; 0 means that polling did not start.
        int rounds;
    };
    using jobs::Code;
    // Polling gives up after 20 rounds. A reply without a status, such as [], uses up a round and
    // polling goes on, while failed or an HTTP error ends it in the first round. A delete that is
    // not confirmed with code 1 is not polled at all.
    const Case cases[] = {
        {text_reply(CONFIRMED), {text_reply(R"({"x":{"status":"processing"}})")},
         jobs::JobFailure{Code::DeleteFailed, "терминал не закончил удаление", std::nullopt}, 20},
        {text_reply(CONFIRMED), {text_reply(R"({"x":{"status":"failed"}})")}, jobs::JobFailure{Code::DeleteFailed, "", std::nullopt}, 1},
        {text_reply(CONFIRMED), {text_reply("[]"), text_reply(R"({"x":{"status":"success"}})")}, std::nullopt, 2},
        {text_reply(CONFIRMED), {text_reply("{}", 500)}, jobs::JobFailure{Code::DeleteFailed, "терминал отказал (500)", std::nullopt}, 1},
        {text_reply(R"({"statusCode":2})"), {}, jobs::JobFailure{Code::DeleteFailed, "терминал не подтвердил удаление", std::nullopt}, 0},
        {text_reply(R"({"subStatusCode":"busy"})", 400), {},
         jobs::JobFailure{Code::DeleteFailed, "терминал отказал (400, busy)", std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        pauses = 0;
        terminal.script(DELETE_USER, c.answer);
        for (const auto& r : c.progress) terminal.script(USER_DELETING, r);
        // The last reply also becomes the standing one, so a case that polls longer than its list,
        // such as the 20 rounds of processing, keeps getting it.
        if (!c.progress.empty()) terminal.answer(USER_DELETING, c.progress.back());
        const auto got = enroll::delete_user(isapi, "9", no_pause);
        if (c.want) {
            EXPECT_EQ(got.error(), *c.want) << c.answer.body;
        } else {
            EXPECT_TRUE(got) << c.answer.body;
        }
        EXPECT_EQ(pauses, c.rounds) << c.answer.body;
    }
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/UserInfoDetail/Delete").at(0).body,
              R"({"UserInfoDetail":{"EmployeeNoList":[{"employeeNo":"9"}],"mode":"byEmployeeNo"}})");
}

TEST_F(Jobs, RemovalWaitsForAnUnreachableTerminalAndIsDoneOnceThePersonIsGone) {
    terminal.~FakeTerminal();
    // A removal is put off when the terminal is out of reach: it reports stage retry and leaves a
    // queued line, not the failed and error of a job that is given up.
    run(R"({"id":"r","kind":"remove_user","employeeNo":"9","name":"Сидоров"})");
    new (&terminal) fakes::FakeTerminal(testing::terminal_on_lan());
    EXPECT_EQ(bodies(REPORT).at(0).dump(),
              R"({"detail":"терминал не отвечает в локальной сети","error":"terminal_unreachable","jobId":"r","stage":"retry"})");
    EXPECT_EQ(journal().at(0), (JournalEntry{journal().at(0).at, "queued", "уволенный убирается с терминала: Сидоров — терминал недоступен, повторю позже"}));

    terminal.answer(SEARCH, text_reply(NOBODY));
    run(R"({"id":"r","kind":"remove_user","employeeNo":"9","name":"Сидоров"})");
    // The look-up alone settles it: a person who is not there needs no delete request.
    EXPECT_EQ(terminal_lines(), (std::vector<std::string>{SEARCH}));
    EXPECT_EQ(bodies(REPORT).at(1).dump(), R"({"jobId":"r","stage":"done"})");
    EXPECT_EQ(journal().at(0).message, "уволенный убирается с терминала: Сидоров — готово (№ 9)");
}

TEST_F(Jobs, RemovalOutcomesByDeleteResult) {
    struct Case {
        Reply answer;
        const char* after;  // the second look-up
        const char* stage;
        const char* error;
    };
    const Case cases[] = {
        {text_reply(CONFIRMED), R"({"UserInfoSearch":{"numOfMatches":0}})", "done", nullptr},
        {text_reply(CONFIRMED), nullptr, "failed", "delete_failed"},  // still there
        {text_reply(R"({"statusCode":3})"), nullptr, "failed", "delete_failed"},
        {text_reply("{}", 503), nullptr, "failed", "delete_failed"},
    };
    for (const auto& c : cases) {
        // Queued look-ups are not cleared between cases. From the second case on the queued
        // replies all list person 9, so one left over would not change what the next case sees.
        terminal.script(SEARCH, text_reply(users({{"9", 1}})));
        terminal.script(SEARCH, text_reply(c.after ? c.after : users({{"9", 0}})));
        terminal.script(DELETE_USER, c.answer);
        terminal.answer(USER_DELETING, text_reply(R"({"p":{"status":"success"}})"));
        run(R"({"id":"r","kind":"remove_user","employeeNo":"9"})");
        const auto last = bodies(REPORT).back();
        EXPECT_EQ(last["stage"], c.stage) << c.answer.body;
        if (c.error) {
            EXPECT_EQ(last["error"], c.error) << c.answer.body;
        }
    }
    // A removal sends a single report, so index 1 belongs to the second case, where the delete
    // succeeded but the person stayed.
    EXPECT_EQ(bodies(REPORT).at(1)["detail"], "сотрудник остался на терминале");
}

TEST_F(Jobs, OpeningForAJob) {
    using jobs::Code;
    // A password the terminal refused before is not tried again.
    with_live(state, [](Live& live) { live.auth_failed = true; });
    EXPECT_EQ(jobs::open_terminal(state).error(), (jobs::JobFailure{Code::TerminalAuth, "", std::nullopt}));
    EXPECT_TRUE(terminal.received().empty());
    with_live(state, [](Live& live) { live.auth_failed = false; });

    // The terminal refuses it now: the bridge stops using it and tells the window.
    seal(Secret::AdminPassword, "wrong");
    const int before = changes();
    run(R"({"id":"e","employeeNo":"1"})");
    EXPECT_EQ(bodies(REPORT).at(0).dump(), R"({"detail":"","error":"terminal_auth","jobId":"e","stage":"failed"})");
    EXPECT_EQ(journal().at(0).message, "запись пальца: № 1 — не вышло: терминал не принял пароль admin");
    {
        std::lock_guard lock(state.live.mutex);
        // The flag set here is the one that made the first opening above fail without a request.
        EXPECT_TRUE(state.live.value.auth_failed);
    }
    EXPECT_GE(changes(), before + 3);  // work, auth_failed, error

    std::filesystem::remove(secret_file(state, Secret::AdminPassword));
    // The flag must be down again, or it would cause the same error and hide that the password is
    // missing.
    with_live(state, [](Live& live) { live.auth_failed = false; });
    terminal.clear_received();
    EXPECT_EQ(jobs::open_terminal(state).error().code, Code::TerminalAuth);
    EXPECT_TRUE(terminal.received().empty());
}

class Drain : public testing::PairedTerminal {
protected:
    void SetUp() override {
        PairedTerminal::SetUp();
        // Jobs that fail without touching the terminal: two requests each (take, report).
        with_live(state, [](Live& live) { live.auth_failed = true; });
    }
    int takes() { return static_cast<int>(bodies("attendance_terminal_job_take").size()); }
};

TEST_F(Drain, TakesAtMostTwentyJobsUnderTheCycleLock) {
    // Takes and reports alike get this reply, so the queue looks endless and the limit of 20 alone
    // ends the drain.
    crm.set_fallback(text_reply(R"({"job":{"id":"j","name":"x"}})"));
    std::unique_lock held(state.cycle_lock);
    // A thread of its own, since drain blocks on the lock held here.
    std::thread drain([&] { jobs::drain(state, http(state), no_pause); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(crm.received().empty());  // waits for the running cycle
    held.unlock();
    drain.join();
    EXPECT_EQ(takes(), 20);
    EXPECT_EQ(bodies(REPORT).size(), 20u);
    EXPECT_EQ(bodies("attendance_terminal_job_take").at(0).dump(), "{}");
    // The lock must be free again after the drain; it is given back at once because a mutex may
    // not be destroyed while locked.
    EXPECT_TRUE(state.cycle_lock.try_lock());
    state.cycle_lock.unlock();
}

TEST_F(Drain, EndsAtAnEmptyQueueAnUnreadableJobOrAFailedTake) {
    // Four ways to end: no job in the reply, a kind in the wrong letter case, a removal without a
    // number, and JSON nested too deeply to read.
    for (const std::string& end : {std::string("{}"), std::string(R"({"job":{"id":"j","kind":"ENROLL"}})"),
                                   std::string(R"({"job":{"id":"j","kind":"remove_user"}})"),
                                   R"({"job":)" + testing::deep_json() + "}"}) {
        // CRM replies are used in order whatever the request: take, report, take. A job without a
        // kind is valid and runs as an enrolment, here failing at the refused password.
        crm.script(text_reply(R"({"job":{"id":"a"}})"));
        crm.script(text_reply("{}"));  // its report
        crm.script(text_reply(end));
        const int before = takes();
        jobs::drain(state, http(state), no_pause);
        EXPECT_EQ(takes() - before, 2) << end.substr(0, 80);
    }
    crm.script(text_reply("{}", 500));
    jobs::drain(state, http(state), no_pause);
    // The 4 are one report for the good job of each round; the failed take adds none.
    EXPECT_EQ(bodies(REPORT).size(), 4u);  // unreadable jobs are not reported
}

TEST_F(Drain, AFaultInOneJobDoesNotStopTheNext) {
    // Undoes the fixture's setting, as these jobs have to get as far as the delete request.
    with_live(state, [](Live& live) { live.auth_failed = false; });
    terminal.answer(SEARCH, text_reply(users({{"7", 1}})));
    terminal.answer(DELETE_FINGERS, text_reply(CONFIRMED));
    for (int i = 0; i < 2; ++i) {
        crm.script(text_reply(R"({"job":{"id":"c","kind":"clear_fingers","employeeNo":"7"}})"));
    }
    crm.set_fallback(text_reply("{}"));
    ::testing::internal::CaptureStdout();
    // The pause comes after the delete request, so the exception breaks out in the middle of a
    // job.
    jobs::drain(state, http(state), [](std::chrono::milliseconds) { throw std::runtime_error("boom"); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Both jobs reached their delete. This also shows that the broken job sent no report: it would
    // have used up the queued CRM reply that carries the second job.
    EXPECT_EQ(terminal_requests("/ISAPI/AccessControl/FingerPrint/Delete").size(), 2u);
    EXPECT_NE(out.find("Терминал: сбой задания"), std::string::npos) << out;
    EXPECT_TRUE(state.cycle_lock.try_lock());
    state.cycle_lock.unlock();
}

}  // namespace
}  // namespace molarix::terminal
