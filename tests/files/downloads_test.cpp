#include "files/downloads.h"

#include <csignal>
#include <fstream>
#include <thread>
#include <future>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "platform/base64.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace molarix {
namespace {

namespace fs = std::filesystem;

// A save as the page makes it, waited for here: the answer comes from the pool.
files::Saved save(const std::string& name, std::string data, const std::string& window = "main") {
    auto answer = std::make_shared<std::promise<files::Saved>>();
    files::save_download(window, name, std::move(data),
                         [answer](files::Saved saved) { answer->set_value(std::move(saved)); });
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("no answer");
    return future.get();
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Downloads, CleanName) {
    const std::pair<std::string, std::string> cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\report.pdf", "report.pdf"},
        {"a:b?.txt", "a_b_.txt"},
        {"<>:\"|?*", "_______"},
        {"tab\there\x7f\u0085", "tab_here__"},
        {" . . .. ", "Molarix"},
        {"", "Molarix"},
        {"dir/", "Molarix"},
        {"..", "Molarix"},
        {"  name.txt. . ", "name.txt"},
        {"\u3000счёт №5.pdf\u00a0", "счёт №5.pdf"},
        {std::string(200, 'x'), std::string(150, 'x')},
        {std::string(149, 'x') + "ёё", std::string(149, 'x') + "ё"},
        {std::string(146, 'x') + ".pdf", std::string(146, 'x') + ".pdf"},
        {"name.txt\u00a0.", "name.txt"},
        {"a\u00a0.\u00a0. ", "a"},
        // Characters that hide or turn what the name shows.
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"\u200B\u2066\uFEFF", "___"},
        {"\u3164.txt", "_.txt"},
        {"a\u2028b\u00adc.txt", "a_b_c.txt"},
        {"👨\u200D👩.png", "👨\u200D👩.png"},
        {"\u200Dx\u200C\u200C.png", "_x__.png"},
    };
    for (const auto& [offered, clean] : cases) EXPECT_EQ(files::clean_name(offered), clean) << offered;
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(Downloads, LongNamesAreCutInTheirStem) {
    const std::pair<std::string, std::string> cases[] = {
        // Characters: the extension stays, the cut never leaves a blank, a dot or a no-break space.
        {std::string(149, 'n') + " b.pdf", std::string(146, 'n') + ".pdf"},
        {std::string(160, 'r') + ".docx", std::string(145, 'r') + ".docx"},
        {std::string(145, 'a') + "   zz.pdf", std::string(145, 'a') + ".pdf"},
        {std::string(149, 'a') + ".bcdefghijklmnopqrstuvwxyz", std::string(149, 'a')},
        {std::string(149, 'a') + "\u00a0" + std::string(20, 'b'), std::string(149, 'a')},
        {std::string(200, '.') + "x.pdf", "Molarix.pdf"},
        // An "extension" too long to be one is cut like the rest of the name.
        {std::string(200, 'x') + ".backup-of-2024-archive", std::string(150, 'x')},
        {std::string(200, 'x') + ".my pdf", std::string(150, 'x')},
        // Bytes: 255 at most, cut between characters.
        {repeat("ж", 126) + ".pdf", repeat("ж", 125) + ".pdf"},
        {repeat("😀", 70) + ".png", repeat("😀", 62) + ".png"},
        {repeat("€", 100), repeat("€", 85)},
        {repeat("ж", 125) + ".pdf", repeat("ж", 125) + ".pdf"},
    };
    for (const auto& [offered, clean] : cases) {
        const std::string got = files::clean_name(offered);
        EXPECT_EQ(got, clean) << offered;
        const auto points = *utf8::decode(got);
        EXPECT_LE(points.size(), 150u) << offered;
        EXPECT_LE(got.size(), 255u) << offered;
        EXPECT_TRUE(points.back() != U'.' && !utf8::is_space(points.back())) << offered;
    }
    EXPECT_EQ(files::filters_for(files::clean_name(std::string(149, 'n') + " b.pdf"))[0].name, "PDF");
}

// The text after the last dot becomes the filter, if it is short and plain enough. Eight ASCII
// characters pass, while five Cyrillic letters (10 bytes in UTF-8) do not and two (4 bytes) do.
TEST(Downloads, FilterForTheExtension) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"report.pdf", "pdf"}, {"a.tar.gz", "gz"}, {"x.12345678", "12345678"}, {"archive.backup2024", std::nullopt},
        {"noext", std::nullopt}, {"x.", std::nullopt}, {"файл.докум", std::nullopt}, {"файл.дк", "дк"},
        // Characters of the dialog's own filter syntax: no filter rather than a broken one.
        {"a.x;;y", std::nullopt}, {"a.p df", std::nullopt}, {"a.(pdf)", std::nullopt}, {"a.[ab]", std::nullopt},
        {"a.my-ext", "my-ext"},
    };
    for (const auto& [name, extension] : cases) {
        const auto filters = files::filters_for(name);
        // This has to be an ASSERT, since the next check indexes filters[0].
        ASSERT_EQ(filters.size(), extension ? 1u : 0u) << name;
        if (extension) {
            EXPECT_EQ(filters[0].extensions, std::vector<std::string>{*extension});
        }
    }
    EXPECT_EQ(files::filters_for("report.pdf")[0].name, "PDF");
    EXPECT_EQ(files::filters_for("файл.дк")[0].name, "ДК");
}

// An empty result means the caller may go on; otherwise the result is the error text. A bundled
// local page does not help a window with another label.
TEST(Downloads, OnlyTheMainWindow) {
    EXPECT_EQ(files::guard({"main", "https://docs.molarix.example/"}), std::nullopt);
    EXPECT_EQ(files::guard({"bridge", "molarix://localhost/bridge.html"}), "Forbidden caller");
}

// Gives each test an empty dialog queue and a folder named after the test. The process id in the
// root's name keeps test runs going on at the same time apart.
class Saving : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("molarix-downloads-" + std::to_string(::getpid()));
        fs::create_directories(root);
        // The log sits beside the test folders, not inside one, so it does not show up in
        // folder_entries().
        log::init(root / "logs", "test");
    }
    static void TearDownTestSuite() { fs::remove_all(root); }
    void SetUp() override {
        fake_shell::reset();
        folder = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
    }

    // Queues one answer for a later save dialog; std::nullopt plays the user cancelling.
    static void answer_dialog(std::optional<fs::path> path) {
        auto& r = fake_shell::recorder();
        std::lock_guard lock(r.mutex);
        r.save_answers.push_back(path ? std::optional(path->string()) : std::nullopt);
    }
    // Returns a copy made under the lock. Each entry is the file name that was suggested to the
    // dialog.
    static std::vector<std::string> dialogs() {
        auto& r = fake_shell::recorder();
        std::lock_guard lock(r.mutex);
        return r.save_requests;
    }
    // Directory order is unspecified, so compare the whole list only when one entry is expected. A
    // temporary file left behind by a save would show up here.
    std::vector<fs::path> folder_entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        return out;
    }

    static inline fs::path root;
    fs::path folder;
};

TEST_F(Saving, WritesTheChosenFileAndRemembersIt) {
    const std::string bytes("%PDF\0\xff binary", 13);
    const auto target = folder / "report.pdf";
    answer_dialog(target);
    const auto saved = save("../x/report.pdf", base64::encode(bytes));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_EQ(dialogs(), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"report.pdf"});

    answer_dialog(target);
    ASSERT_TRUE(save("report.pdf", base64::encode("shorter")));
    EXPECT_EQ(read_file(target), "shorter");

    EXPECT_TRUE(files::open_saved_file(target.string()));
    EXPECT_TRUE(files::reveal_saved_file(target.string()));
    EXPECT_EQ(files::reveal_saved_file((folder / "." / "report.pdf").string()), std::unexpected(std::string("Unknown file")));
    EXPECT_TRUE(files::open_saved_file(folder.string() + "//report.pdf"));
    auto& r = fake_shell::recorder();
    EXPECT_EQ(r.opened, (std::vector<std::string>{target.string(), target.string()}));
    EXPECT_EQ(r.revealed, std::vector<std::string>{fs::canonical(target).string()});
}

TEST_F(Saving, NamesAsLongAsTheFileSystemAllows) {
    std::string cyrillic;
    for (int i = 0; i < 120; ++i) cyrillic += "ж";
    // 250 bytes of ASCII; 120 Cyrillic letters (240 bytes) with an extension.
    for (const std::string& name : {std::string(246, 'n') + ".pdf", cyrillic + ".pdf"}) {
        const auto target = folder / name;
        answer_dialog(target);
        const auto saved = save("offered.pdf", base64::encode("long"));
        ASSERT_TRUE(saved) << saved.error() << " for a name of " << name.size() << " bytes";
        EXPECT_EQ(read_file(target), "long");
    }
    EXPECT_EQ(folder_entries().size(), 2u);
}

TEST_F(Saving, ALinkIsWrittenThroughAndModesAreKept) {
    const auto real = folder / "real.txt";
    std::ofstream(real) << "old";
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("real.txt", folder / "link.txt");

    answer_dialog(folder / "link.txt");
    ASSERT_TRUE(save("link.txt", base64::encode("new contents")));
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));
    EXPECT_EQ(read_file(real), "new contents");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A link to a file not yet there: the file appears where the link points.
    fs::create_symlink("later.txt", folder / "dangling.txt");
    answer_dialog(folder / "dangling.txt");
    ASSERT_TRUE(save("dangling.txt", base64::encode("made")));
    EXPECT_EQ(read_file(folder / "later.txt"), "made");

    const auto shared = folder / "shared.sh";
    std::ofstream(shared) << "#!/bin/sh";
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    answer_dialog(shared);
    ASSERT_TRUE(save("shared.sh", base64::encode("#!/bin/sh\ntrue\n")));
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(Saving, RefusalsBeforeAnyDialog) {
    const std::unexpected<std::string> invalid("Invalid data");
    for (const std::string data : {"Zm9v\n", "Zm9", "Zm9v Zm9v", "Zh==", "*"})
        EXPECT_EQ(save("a.txt", data), invalid) << data;
    EXPECT_EQ(save("a.txt", std::string(files::MAX_DOWNLOAD / 3 * 4 + 8, '!')), invalid);

    const std::string over = base64::encode(std::string(files::MAX_DOWNLOAD + 1, 'a'));
    EXPECT_EQ(save("big.bin", over), std::unexpected(std::string("File too large")));
    EXPECT_TRUE(dialogs().empty());

    EXPECT_EQ(files::open_saved_file((folder / "never.txt").string()), std::unexpected(std::string("Unknown file")));
    EXPECT_EQ(files::reveal_saved_file("/etc/passwd"), std::unexpected(std::string("Unknown file")));
    EXPECT_TRUE(fake_shell::recorder().opened.empty());
}

TEST_F(Saving, ExactlyTheLimitIsSaved) {
    const auto target = folder / "big.bin";
    answer_dialog(target);
    const auto saved = save("big.bin", base64::encode(std::string(files::MAX_DOWNLOAD, 'a')));
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(fs::file_size(target), files::MAX_DOWNLOAD);
}

TEST_F(Saving, CancelWritesNothing) {
    answer_dialog(std::nullopt);
    const auto saved = save("a.txt", base64::encode("x"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, std::nullopt);
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(Saving, FailedWriteKeepsTheOldFileAndLogsNoName) {
    const auto target = folder / "secret-report.txt";
    std::ofstream(target) << "old contents";

    // A file-size limit makes the write itself fail part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    answer_dialog(target);
    const auto saved = save("secret-report.txt", base64::encode(std::string(5000, 'n')));
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(saved, std::unexpected(std::string("write_failed")));
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"secret-report.txt"});
    EXPECT_EQ(files::open_saved_file(target.string()), std::unexpected(std::string("Unknown file")));

    answer_dialog(folder / "missing" / "a.txt");
    EXPECT_EQ(save("a.txt", base64::encode("x")), std::unexpected(std::string("write_failed")));

    const std::string logged = read_file(log::current_file());
    EXPECT_NE(logged.find("save_download write failed: File too large"), std::string::npos) << logged;
    EXPECT_NE(logged.find("save_download write failed: No such file or directory"), std::string::npos);
    EXPECT_EQ(logged.find("secret-report"), std::string::npos);
    EXPECT_EQ(logged.find(folder.string()), std::string::npos);
}

TEST_F(Saving, OneDialogPerWindowTheRestWaitTheirTurn) {
    const auto start = [](const std::string& window, const std::string& name) {
        auto answer = std::make_shared<std::promise<files::Saved>>();
        files::save_download(window, name, base64::encode(name),
                             [answer](files::Saved s) { answer->set_value(std::move(s)); });
        return answer->get_future();
    };
    std::vector<std::future<files::Saved>> main;
    for (int i = 0; i < 6; ++i) main.push_back(start("main", "f" + std::to_string(i) + ".txt"));
    auto other = start("other", "other.txt");
    // One dialog for each window; three saves wait behind the first, the rest are refused.
    EXPECT_EQ(dialogs(), (std::vector<std::string>{"f0.txt", "other.txt"}));
    for (int i : {4, 5}) {
        ASSERT_EQ(main[i].wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(main[i].get(), std::unexpected(std::string("Too many saves waiting")));
    }

    // Each answer brings up the next dialog of that window.
    ASSERT_TRUE(fake_shell::answer_save((folder / "f0.txt").string()));  // f0
    ASSERT_TRUE(fake_shell::answer_save((folder / "other.txt").string()));
    ASSERT_TRUE(fake_shell::answer_save(std::nullopt));  // f1
    ASSERT_TRUE(fake_shell::answer_save((folder / "f2.txt").string()));
    EXPECT_EQ(dialogs(), (std::vector<std::string>{"f0.txt", "other.txt", "f1.txt", "f2.txt", "f3.txt"}));
    const auto path = [](const fs::path& p) { return files::Saved(p.string()); };
    const files::Saved cancelled(std::nullopt);
    EXPECT_EQ(main[0].get(), path(folder / "f0.txt"));
    EXPECT_EQ(other.get(), path(folder / "other.txt"));
    EXPECT_EQ(main[1].get(), cancelled);
    EXPECT_EQ(main[2].get(), path(folder / "f2.txt"));
    EXPECT_EQ(read_file(folder / "f2.txt"), "f2.txt");
    EXPECT_EQ(main[3].wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(fake_shell::answer_save(std::nullopt));
    EXPECT_EQ(main[3].get(), cancelled);
    EXPECT_FALSE(fake_shell::answer_save(std::nullopt));
    // With nothing open, the next save shows its dialog at once.
    auto again = start("main", "again.txt");
    EXPECT_EQ(dialogs().back(), "again.txt");
    ASSERT_TRUE(fake_shell::answer_save(std::nullopt));
    EXPECT_EQ(again.get(), cancelled);
}

// Named as the writer names its temporary files: ".mx-", the process id and a count.
std::string temporary_name(unsigned pid, unsigned count) { return fmt::format(".mx-{:08x}{:08x}.part", pid, count); }

TEST_F(Saving, AStartRemovesOnlyOurLeftoversInTheFoldersSavedInto) {
    const auto data_dir = folder / "data";
    const auto saved_into = folder / "saved-into";
    const auto elsewhere = folder / "elsewhere";
    for (const auto& d : {data_dir, saved_into, elsewhere}) fs::create_directories(d);
    files::prepare(data_dir);
    answer_dialog(saved_into / "a.txt");
    ASSERT_TRUE(save("a.txt", base64::encode("a")));
    EXPECT_EQ(read_file(data_dir / "download_folders.json"), "[\"" + saved_into.string() + "\"]");

    const unsigned dead = 1;  // no process of ours has this id once we run
    const std::string ours = temporary_name(dead, 7);
    const std::string kept[] = {
        temporary_name(static_cast<unsigned>(::getpid()), 3),  // a write of this process, under way
        ".mx-00000001zz000000.part", ".report.pdf.123-4.part", "notes.part", "a.txt",
    };
    for (const auto& d : {saved_into, elsewhere}) {
        std::ofstream(d / ours) << "half";
        for (const auto& name : kept) std::ofstream(d / name) << "keep";
    }
    fs::create_directory(saved_into / temporary_name(dead, 8));
    fs::create_symlink(saved_into / "a.txt", saved_into / temporary_name(dead, 9));

    files::remove_leftovers(data_dir);
    EXPECT_FALSE(fs::exists(saved_into / ours));
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(saved_into / name)) << name;
    EXPECT_TRUE(fs::is_directory(saved_into / temporary_name(dead, 8)));
    EXPECT_TRUE(fs::is_symlink(saved_into / temporary_name(dead, 9)));
    // A folder nothing was saved into is not ours to clear.
    EXPECT_TRUE(fs::exists(elsewhere / ours));
}

// The record names where the writer's temporary files go (beside the file a chain of links ends
// at) and keeps the folder used last first, so that the oldest is the one to go.
TEST_F(Saving, TheFoldersRecordFollowsLinksAndPutsTheLatestFirst) {
    const auto data_dir = folder / "data";
    const auto first = folder / "first", second = folder / "second", real = folder / "real";
    for (const auto& d : {data_dir, first, second, real}) fs::create_directories(d);
    files::prepare(data_dir);
    fs::create_symlink(second / "hop.txt", first / "link.txt");
    fs::create_symlink(real / "file.txt", second / "hop.txt");
    answer_dialog(first / "link.txt");
    ASSERT_TRUE(save("link.txt", base64::encode("a")));
    EXPECT_EQ(read_file(data_dir / "download_folders.json"),
              fmt::format("[\"{}\",\"{}\"]", first.string(), real.string()));

    answer_dialog(second / "b.txt");
    ASSERT_TRUE(save("b.txt", base64::encode("b")));
    answer_dialog(real / "c.txt");
    ASSERT_TRUE(save("c.txt", base64::encode("c")));
    EXPECT_EQ(read_file(data_dir / "download_folders.json"),
              fmt::format("[\"{}\",\"{}\",\"{}\"]", real.string(), second.string(), first.string()));
}

// The end of the program reached while a download is being written: the end waits for the
// write, which stops and removes its temporary file; nothing is left where the user pointed.
TEST_F(Saving, AWriteCutByTheEndLeavesNothing) {
    // The end cannot be undone in a process: it runs in a child that runs this test afresh and
    // finds this folder in the environment it inherits (its own run keeps the value).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("MOLARIX_TEST_CUT_FOLDER", folder.c_str(), 0);
    EXPECT_EXIT(
        {
            fs::remove_all(root);  // the child's own, made by its set-up
            const fs::path there(std::getenv("MOLARIX_TEST_CUT_FOLDER"));
            auto answer = std::make_shared<std::promise<files::Saved>>();
            files::save_download("main", "cut.bin", base64::encode(std::string(8 << 20, 'c')),
                                 [answer](files::Saved s) { answer->set_value(std::move(s)); });
            {
                const lifetime::Work holding;  // so that the end waits for this thread too
                std::thread([] { lifetime::end_process(0, std::chrono::seconds(10)); }).detach();
                while (!lifetime::ending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                fake_shell::answer_save((there / "cut.bin").string());
                const auto saved = answer->get_future().get();
                std::ofstream(there / "answer.txt") << (saved ? "saved" : saved.error());
            }
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(folder / "answer.txt"), "write_failed");
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"answer.txt"});
}

}  // namespace
}  // namespace molarix
