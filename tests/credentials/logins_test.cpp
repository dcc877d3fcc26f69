#include "credentials/logins.h"

#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "platform/keychain_memory.h"

namespace molarix {
namespace {

using credentials::LOGIN_SERVICE;

const std::string ORIGIN = "https://crm.molarix.example";

// Repeats characters, not bytes: 64 times "я" is 128 bytes of UTF-8, which shows that the limits
// count characters.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

class Logins : public ::testing::Test {
protected:
    void SetUp() override { keychain_memory::reset(); }
    void TearDown() override { keychain_memory::reset(); }
    static std::optional<std::string> password_of(std::string_view account) {
        return keychain::read(LOGIN_SERVICE, account).value_or(std::nullopt);
    }
    static std::optional<std::string> saved_password(std::string_view login) {
        const auto got = credentials::store::get(login);
        EXPECT_TRUE(got) << got.error();
        return got && *got ? std::optional((*got)->text) : std::nullopt;
    }
};

TEST(LoginGuard, OnlyTheCrmPageInTheMainWindow) {
    // Port 443 is the default of https, so naming it keeps the origin the same, while 8443 or http
    // changes it. The "evil.test" host starts with the whole origin text, so a plain prefix
    // comparison would let it in. The window label is compared with its case.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"main", "https://crm.molarix.example/index.php?x", true},
        {"main", "https://crm.molarix.example", true},
        {"main", "https://crm.molarix.example:443/", true},
        {"main", "https://crm.molarix.example:8443/", false},
        {"main", "http://crm.molarix.example/", false},
        {"main", "https://crm.molarix.example.evil.test/", false},
        {"main", "https://docs.molarix.example/", false},
        {"main", "molarix://localhost/bridge.html", false},
        {"main", "", false},
        {"bridge", "https://crm.molarix.example/", false},
        {"Main", "https://crm.molarix.example/", false},
    };
    for (const auto& [label, url, allowed] : cases) {
        const auto refused = credentials::guard({label, url}, ORIGIN);
        // guard() returns the reason for a refusal, so an empty result means allowed.
        EXPECT_EQ(!refused, allowed) << label << " " << url;
        if (refused) {
            EXPECT_EQ(*refused, "Forbidden caller");
        }
    }
}

TEST(LoginRules, CleanLogin) {
    // The length is counted after trimming: 64 letters with a space on each side pass, 65 letters
    // do not. Control characters are refused, U+0080 to U+009F included, as is a byte that is not
    // UTF-8. "a\x01" and "b" are separate literals because a hex escape takes in every hex digit
    // after it: "\x01b" would be the single character 0x1B.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  Alice \t", "Alice"},
        {"\u00a0Борис\u3000", "Борис"},
        {repeat("я", 64), repeat("я", 64)},
        {" " + repeat("a", 64) + " ", repeat("a", 64)},
        {repeat("я", 65), std::nullopt},
        {"a*b", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"a\x01" "b", std::nullopt},
        {"a\u0085b", std::nullopt},
        {"a\u009fb", std::nullopt},
        {"a\x7f", std::nullopt},
        {"a\xff", std::nullopt},
        {"a b", "a b"},
    };
    for (const auto& [login, clean] : cases) {
        const auto got = credentials::clean_login(login);
        EXPECT_EQ(got ? std::optional(*got) : std::nullopt, clean) << login;
        if (!got) {
            EXPECT_EQ(got.error(), "Invalid login");
        }
    }
}

TEST(LoginRules, CheckPassword) {
    // Passwords are not trimmed, so spaces at the ends count and a lone no-break space is enough.
    // The last case is a two-byte UTF-8 sequence cut short.
    const std::pair<std::string, bool> cases[] = {
        {repeat("п", 256), true}, {repeat("п", 257), false}, {" pass word ", true}, {"\u00a0", true},
        {"", false},              {"a\tb", false},           {"a\nb", false},       {"a\u0080", false},
        {"a\x7f", false},         {"a\xc3", false},
    };
    for (const auto& [password, ok] : cases) {
        const auto got = credentials::check_password(password);
        EXPECT_EQ(got.has_value(), ok) << password;
        if (!got) {
            EXPECT_EQ(got.error(), "Invalid password");
        }
    }
}

TEST_F(Logins, SavedTrimmedListedSortedAndReplacedAcrossCase) {
    ASSERT_TRUE(credentials::save_login("  Alice  ", " secret "));
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{"Alice"});
    EXPECT_EQ(password_of("Alice"), " secret ");

    ASSERT_TRUE(credentials::save_login("alice", "new"));
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{"alice"});
    EXPECT_EQ(password_of("alice"), "new");
    EXPECT_EQ(saved_password("ALICE"), "new");

    ASSERT_TRUE(credentials::save_login("Carol", "c"));
    ASSERT_TRUE(credentials::save_login("bob", "b"));
    ASSERT_TRUE(credentials::save_login("Émile", "e"));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"alice", "bob", "Carol", "Émile"}));

    ASSERT_TRUE(credentials::forget_login(" BOB "));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"alice", "Carol", "Émile"}));
    EXPECT_EQ(credentials::forget_login("a*"), std::unexpected(std::string("Invalid login")));
    EXPECT_EQ(credentials::save_login("x", "a\tb"), std::unexpected(std::string("Invalid password")));

    credentials::forget_all();
    EXPECT_TRUE(credentials::saved_logins()->empty());
}

TEST_F(Logins, ListingDropsExactDuplicatesWhereverTheyStand) {
    keychain_memory::plant(LOGIN_SERVICE, "Alice", "1");
    keychain_memory::plant(LOGIN_SERVICE, "alice", "2");
    keychain_memory::plant(LOGIN_SERVICE, "", "3");
    keychain_memory::plant(LOGIN_SERVICE, "Alice", "4");
    keychain_memory::plant("Molarix:other", "Zed", "5");
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"Alice", "alice"}));
}

TEST_F(Logins, TenLoginLimitFoldsAsciiLettersOnly) {
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(credentials::save_login("user" + std::to_string(i), "p"));
    ASSERT_TRUE(credentials::save_login("Émile", "p"));
    const std::unexpected<std::string> full("Too many saved logins");
    EXPECT_EQ(credentials::save_login("user10", "p"), full);
    EXPECT_EQ(credentials::save_login("émile", "p"), full);  // differs in a non-ASCII letter only: a new login
    EXPECT_TRUE(credentials::save_login("USER3", "q"));
    EXPECT_EQ(password_of("USER3"), "q");
    EXPECT_EQ(password_of("user3"), std::nullopt);
    EXPECT_EQ(credentials::saved_logins()->size(), 10u);
}

TEST_F(Logins, StoreFailuresAndUnreadablePasswords) {
    keychain_memory::set_read_only(true);
    EXPECT_EQ(credentials::save_login("Alice", "p"), std::unexpected(std::string("Credential store unavailable")));
    keychain_memory::set_read_only(false);

    keychain_memory::plant(LOGIN_SERVICE, "Bob", "\xff\xfe");
    EXPECT_EQ(saved_password("bob"), std::nullopt);
    EXPECT_EQ(saved_password("nobody"), std::nullopt);
}

TEST_F(Logins, UnreadableKeychainIsAFailureNeverNone) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(credentials::save_login("user" + std::to_string(i), "p"));
    const int writes = keychain_memory::writes();
    keychain_memory::set_locked(true);
    const std::unexpected<std::string> unavailable("Хранилище паролей недоступно: the keyring is locked");
    EXPECT_EQ(credentials::saved_logins(), unavailable);
    EXPECT_EQ(credentials::save_login("newcomer", "p"), unavailable);  // the limit needs a real list
    EXPECT_EQ(credentials::forget_login("user1"), unavailable);
    EXPECT_EQ(credentials::store::get("user1"), unavailable);
    EXPECT_EQ(credentials::store::find("user1"), unavailable);
    credentials::forget_all();
    keychain_memory::set_locked(false);
    EXPECT_EQ(keychain_memory::writes(), writes);
    EXPECT_EQ(credentials::saved_logins()->size(), 10u);
}

TEST_F(Logins, StoreCarriedOutAfterItFailedIsUndone) {
    ASSERT_TRUE(credentials::save_login("Alice", "old"));
    keychain_memory::set_writes_late(true);
    const std::unexpected<std::string> refused("Credential store unavailable");
    EXPECT_EQ(credentials::save_login("Eve", "pw"), refused);
    EXPECT_EQ(credentials::save_login("Alice", "new"), refused);
    keychain_memory::set_writes_late(false);
    // Both stores land at the next call; the new login, answered as not saved, is taken out again,
    // while Alice stays saved whichever password the keyring kept.
    EXPECT_EQ(credentials::saved_logins(), std::vector<std::string>{"Alice"});
    EXPECT_EQ(password_of("Eve"), std::nullopt);
    EXPECT_EQ(password_of("Alice"), "new");

    // Saved again and stored this time, it stays.
    keychain_memory::set_writes_late(true);
    EXPECT_EQ(credentials::save_login("Eve", "pw"), refused);
    keychain_memory::set_writes_late(false);
    ASSERT_TRUE(credentials::save_login("Eve", "pw2"));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"Alice", "Eve"}));
    EXPECT_EQ(password_of("Eve"), "pw2");
}

}  // namespace
}  // namespace molarix
