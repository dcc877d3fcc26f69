#include "credentials/protect.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "platform/keychain_memory.h"

namespace molarix {
namespace {

using keychain::Direction;
using keychain::protect;

const std::string FOREIGN = "Данные запечатаны не на этом компьютере";
const std::string BROKEN_KEY = "Защищённое хранилище macOS: повреждённый ключ";

class Protect : public ::testing::Test {
protected:
    void SetUp() override {
        // Both calls are needed: with only the store cleared, the key already read would go on
        // serving the next test.
        keychain_memory::reset();
        keychain::forget_key();
    }
    void TearDown() override {
        keychain_memory::reset();
        keychain::forget_key();
    }

    // Reads the stored item without going through protect. The outer result is dereferenced
    // unchecked, so call it only where the read must succeed; an inner nullopt means there is no
    // item.
    static std::optional<std::string> key_item() { return *keychain::read("Molarix:local-key", "v1"); }
};

TEST_F(Protect, SealsAndOpens) {
    const auto empty = protect("", Direction::Seal);
    ASSERT_TRUE(empty) << empty.error();
    // Even an empty text costs 32 bytes: 4 for the MXK1 mark and 28 more that do not grow with the
    // text.
    EXPECT_EQ(empty->size(), 32u);
    EXPECT_TRUE(empty->starts_with("MXK1"));
    EXPECT_EQ(protect(*empty, Direction::Open), "");

    // The length 10 (6 + 1 + 3) keeps the zero byte inside the string; without it the text would
    // end at "device".
    const std::string secret("device\0key", 10);
    const auto a = protect(secret, Direction::Seal);
    const auto b = protect(secret, Direction::Seal);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), secret.size() + 32);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(protect(*a, Direction::Open), secret);
    EXPECT_EQ(protect(*b, Direction::Open), secret);
    // Three seals and three opens have run by now, and only the first seal may have stored a key.
    EXPECT_EQ(keychain_memory::writes(), 1);
    EXPECT_EQ(key_item()->size(), 32u);
}

TEST_F(Protect, EveryCorruptionFailsAlike) {
    const auto blob = *protect("secret", Direction::Seal);
    std::vector<std::string> broken;
    // Flips the lowest bit of each byte in turn, so the mark and all that follows it are covered:
    // 6 + 32 = 38 variants.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string b = blob;
        b[i] = static_cast<char>(b[i] ^ 0x01);
        broken.push_back(b);
    }
    for (std::size_t n = 0; n < blob.size(); ++n) broken.push_back(blob.substr(0, n));
    broken.push_back("MXK2" + blob.substr(4));
    broken.push_back(blob + "x");
    // The right mark on 16 to 31 bytes, all below the 32-byte minimum of a real blob.
    for (std::size_t n = 16; n < 32; ++n) broken.push_back("MXK1" + std::string(n - 4, 'x'));
    for (const auto& b : broken) EXPECT_EQ(protect(b, Direction::Open), std::unexpected(FOREIGN)) << b.size();
}

TEST_F(Protect, KeyOfWrongLengthIsReportedAndKept) {
    ASSERT_TRUE(keychain::write("Molarix:local-key", "v1", std::string(16, 'k')));
    EXPECT_EQ(protect("x", Direction::Seal), std::unexpected(BROKEN_KEY));
    // These 40 bytes lack the mark too, yet the key's error is expected, not the blob's.
    EXPECT_EQ(protect(std::string(40, 'x'), Direction::Open), std::unexpected(BROKEN_KEY));
    // A bad key must not be replaced, as that would shut out whatever was sealed with it.
    EXPECT_EQ(key_item(), std::string(16, 'k'));
}

TEST_F(Protect, MissingKeyIsMadeAndOldBlobsStayClosed) {
    const auto blob = *protect("secret", Direction::Seal);
    ASSERT_TRUE(keychain::remove("Molarix:local-key", "v1"));
    EXPECT_EQ(protect(blob, Direction::Open), "secret");  // the key read once serves the process
    keychain::forget_key();                                // as after a restart
    EXPECT_EQ(protect(blob, Direction::Open), std::unexpected(FOREIGN));
    // Opening, not just sealing, stores a new key when none is found, hence the second write
    // below.
    EXPECT_EQ(key_item()->size(), 32u);
    EXPECT_EQ(keychain_memory::writes(), 2);
}

TEST_F(Protect, KeychainFailuresMakeNoKey) {
    keychain_memory::set_locked(true);
    const std::unexpected<std::string> locked("Защищённое хранилище macOS: the keyring is locked");
    EXPECT_EQ(protect("x", Direction::Seal), locked);
    EXPECT_EQ(keychain::can_seal(), locked);
    keychain_memory::set_locked(false);
    keychain_memory::set_read_only(true);
    EXPECT_EQ(protect("x", Direction::Seal),
              std::unexpected(std::string("Защищённое хранилище macOS: the keyring refused the item")));
    EXPECT_EQ(keychain_memory::writes(), 0);
    EXPECT_EQ(key_item(), std::nullopt);

    keychain_memory::set_read_only(false);
    ASSERT_TRUE(keychain::can_seal());
    EXPECT_EQ(key_item()->size(), 32u);  // the key that the next sealing uses
    const auto blob = protect("x", Direction::Seal);
    ASSERT_TRUE(blob);
    EXPECT_EQ(keychain_memory::writes(), 1);
}

TEST_F(Protect, KeyIsReadOnceAndNeverWaitedForWithoutAsking) {
    using std::chrono::milliseconds;
    keychain_memory::set_read_delay(milliseconds(1000));  // a read behind the user's prompt
    std::string blob;
    std::thread first([&] { blob = protect("x", Direction::Seal).value_or(""); });
    // Lets the first thread get into its slow read, so that the next call meets a read in
    // progress.
    std::this_thread::sleep_for(milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keychain::open_if_key_at_hand("MXK1" + std::string(40, 'x')));
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(50));
    first.join();

    const auto opened = keychain::open_if_key_at_hand(blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "x");
    // The limit of 500 ms is half the read delay still in force, so a second read could not fit.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(protect(blob, Direction::Open), "x");
    EXPECT_LT(std::chrono::steady_clock::now() - again, milliseconds(500));  // no second read
    keychain_memory::set_read_delay({});
}

TEST_F(Protect, FirstUsesAtOnceMakeOneKey) {
    // The delay widens the gap between finding no key and storing one, where a race would make
    // several.
    keychain_memory::set_read_delay(std::chrono::milliseconds(20));
    constexpr int THREADS = 8;
    std::barrier start(THREADS);
    std::vector<std::string> blobs(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed.
            blobs[i] = protect("same", Direction::Seal).value_or("");
        });
    for (auto& t : threads) t.join();
    keychain_memory::set_read_delay({});
    EXPECT_EQ(keychain_memory::writes(), 1);
    // Had a thread sealed with a key of its own, its blob would not open with the one that was
    // kept.
    for (const auto& b : blobs) EXPECT_EQ(protect(b, Direction::Open), "same");
}

TEST_F(Protect, UsesThatWaitedForAFailedReadShareItsFailure) {
    keychain_memory::set_locked(true);
    keychain_memory::set_read_delay(std::chrono::milliseconds(300));  // a keychain slow to refuse
    constexpr int THREADS = 6;
    std::barrier start(THREADS);
    std::vector<std::expected<std::string, std::string>> sealed(THREADS);
    std::vector<std::thread> threads;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            sealed[i] = protect("x", Direction::Seal);
        });
    for (auto& t : threads) t.join();
    // One read for all, not one after another.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1200));
    for (const auto& s : sealed) EXPECT_EQ(s, std::unexpected(std::string("Защищённое хранилище macOS: the keyring is locked")));
    keychain_memory::set_read_delay({});
    keychain_memory::set_locked(false);
    EXPECT_TRUE(protect("x", Direction::Seal));  // the next use reads again
}

}  // namespace
}  // namespace molarix
