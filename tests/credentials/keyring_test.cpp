// Sealing and saved logins against a real keyring daemon (run through with_keyring.sh).

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "credentials/logins.h"
#include "credentials/protect.h"
#include "platform/keychain.h"

namespace molarix {
namespace {

using keychain::Direction;
using keychain::protect;

// Has to be the service name protect() stores its key under, since the tests read and overwrite
// that key directly.
constexpr std::string_view KEY_SERVICE = "Molarix:local-key";

TEST(Keyring, SealsAndOpensWithOneStoredKey) {
    const auto blob = protect("device key", Direction::Seal);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(protect(*blob, Direction::Open), "device key");
    const auto key = keychain::read(KEY_SERVICE, "v1");
    // Two layers: the read succeeded, and the item exists.
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 32u);
    EXPECT_EQ(protect(*protect("", Direction::Seal), Direction::Open), "");
    // Still a single key after two seals: later calls reuse the first one.
    EXPECT_EQ(keychain::list(KEY_SERVICE), std::vector<std::string>{"v1"});
}

TEST(Keyring, KeyOfWrongLengthIsReportedAndKept) {
    // Put back at the end, because blobs sealed earlier open with this key alone. It is empty when
    // no key has been made yet, as when this test runs by itself on a new keyring.
    const auto original = *keychain::read(KEY_SERVICE, "v1");
    ASSERT_TRUE(keychain::write(KEY_SERVICE, "v1", std::string(16, '\x07')));
    // Without this, protect() would go on using the key held in memory and not meet the 16-byte
    // one, where 32 bytes are expected.
    keychain::forget_key();  // as at the next start
    const std::unexpected<std::string> broken("Защищённое хранилище macOS: повреждённый ключ");
    EXPECT_EQ(protect("x", Direction::Seal), broken);
    EXPECT_EQ(protect(std::string(48, 'x'), Direction::Open), broken);
    // The bad key must stay as it was: putting a new one in its place would hide the damage and
    // lose the old value.
    EXPECT_EQ(keychain::read(KEY_SERVICE, "v1").value(), std::optional(std::string(16, '\x07')));
    ASSERT_TRUE(keychain::remove(KEY_SERVICE, "v1"));
    // A missing item is a successful read with no value, unlike the locked keyring below.
    EXPECT_EQ(keychain::read(KEY_SERVICE, "v1").value(), std::nullopt);
    if (original) {
        ASSERT_TRUE(keychain::write(KEY_SERVICE, "v1", *original));
    }
    // Drops the key state once more, so that the next test loads the restored key.
    keychain::forget_key();
}

TEST(Keyring, SavedLoginsListedReplacedForgotten) {
    ASSERT_TRUE(credentials::save_login(" Alice ", "pw 1"));
    ASSERT_TRUE(credentials::save_login("bob", "pw2"));
    ASSERT_TRUE(credentials::save_login("Carol", "pw3"));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"Alice", "bob", "Carol"}));
    EXPECT_EQ((*credentials::store::get("alice"))->text, "pw 1");

    ASSERT_TRUE(credentials::save_login("alice", "pw4"));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"alice", "bob", "Carol"}));
    EXPECT_EQ((*credentials::store::get("ALICE"))->text, "pw4");

    ASSERT_TRUE(credentials::forget_login("BOB"));
    EXPECT_EQ(credentials::saved_logins(), (std::vector<std::string>{"alice", "Carol"}));
    EXPECT_FALSE(credentials::store::get("bob").value());

    credentials::forget_all();
    EXPECT_TRUE(credentials::saved_logins()->empty());
    EXPECT_EQ(keychain::list(KEY_SERVICE), std::vector<std::string>{"v1"});  // the sealing key stays
}

// Counts the items of a service without unlocking anything.
int items_of(SecretService* service, const char* name) {
    // Made without destroy functions, so the table does not try to free the strings whose const is
    // cast away below.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(name));
    GError* error = nullptr;
    // SECRET_SEARCH_ALL asks for every match instead of the first one; the unlock flag is left
    // out, so a locked keyring stays locked.
    GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    if (error) g_error_free(error);
    // After a failed search the list is null and the count 0, which the callers' expectation of 1
    // would expose.
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return n;
}

TEST(Keyring, LockedKeyringIsAFailureAndMakesNoKey) {
    ASSERT_TRUE(protect("x", Direction::Seal));
    ASSERT_TRUE(credentials::save_login("Dora", "pw"));
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service);
    SecretCollection* collection = secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection);
    GList* list = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, list, nullptr, nullptr, &error);
    g_list_free(list);
    ASSERT_FALSE(error) << error->message;
    ASSERT_TRUE(secret_collection_get_locked(collection));

    const auto read = keychain::read(KEY_SERVICE, "v1");
    ASSERT_FALSE(read) << "a locked item must not read as missing";
    // The key read before the lock still serves this process; a new start finds the keyring locked.
    EXPECT_TRUE(protect("x", Direction::Seal));
    keychain::forget_key();
    const auto sealed = protect("x", Direction::Seal);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().starts_with("Защищённое хранилище macOS: ")) << sealed.error();
    EXPECT_EQ(sealed.error().find("повреждённый"), std::string::npos);
    EXPECT_EQ(items_of(service, "Molarix:local-key"), 1);

    // Without a prompter the unlock is refused at once: an answer, never "nothing saved".
    const std::unexpected<std::string> unavailable("Хранилище паролей недоступно: the keyring is locked");
    EXPECT_EQ(credentials::saved_logins(), unavailable);
    EXPECT_EQ(credentials::store::get("Dora"), unavailable);
    EXPECT_EQ(credentials::save_login("Eve", "pw"), unavailable);
    EXPECT_EQ(credentials::forget_login("Dora"), unavailable);
    EXPECT_EQ(items_of(service, "Molarix:login"), 1);

    g_object_unref(collection);
    g_object_unref(service);
}

}  // namespace
}  // namespace molarix
