#include "credentials/protect.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/keychain.h"

namespace molarix::keychain {
namespace {

constexpr std::string_view KEY_SERVICE = "Molarix:local-key";
constexpr std::string_view KEY_ACCOUNT = "v1";
constexpr std::string_view MAGIC = "MXK1";
constexpr std::size_t KEY_LEN = 32;
// OpenSSL's GCM takes a 12-byte nonce unless told otherwise, and nothing below tells it, so this
// length cannot change alone.
constexpr std::size_t NONCE_LEN = 12;
constexpr std::size_t TAG_LEN = 16;
// The cipher takes int lengths; these secrets are a few bytes long.
constexpr std::size_t MAX_SECRET = 1u << 30;
// 4 + 12 + 16 = 32: the header's constant has to move with the layout, since has_sealed_form()
// relies on it.
static_assert(SEALED_OVERHEAD == MAGIC.size() + NONCE_LEN + TAG_LEN);

const std::string UNAVAILABLE = "Защищённое хранилище macOS недоступно";
const std::string FOREIGN = "Данные запечатаны не на этом компьютере";

std::string keychain_failure(std::string_view text) { return fmt::format("Защищённое хранилище macOS: {}", text); }

// Key bytes are wiped whatever way they leave scope.
struct Key {
    std::array<unsigned char, KEY_LEN> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::expected<void, std::string> read_or_create_key(Key& key) {
    auto item = read(KEY_SERVICE, KEY_ACCOUNT);
    if (!item) return std::unexpected(keychain_failure(item.error()));
    // The outer result tells of a failed read, the inner one of a missing item. Only a missing
    // item leads to a new key; making one after a failed read could overwrite the key that
    // existing blobs need.
    if (!*item) {
        if (RAND_bytes(key.bytes.data(), KEY_LEN) != 1) return std::unexpected(UNAVAILABLE);
        const std::string_view fresh(reinterpret_cast<const char*>(key.bytes.data()), KEY_LEN);
        if (auto stored = write(KEY_SERVICE, KEY_ACCOUNT, fresh); !stored) return std::unexpected(keychain_failure(stored.error()));
        return {};
    }
    std::string& data = **item;
    // A key of another length is reported and left in place. The copy read from the keychain is
    // wiped below in either case.
    const bool usable = data.size() == KEY_LEN;
    if (usable) std::copy(data.begin(), data.end(), key.bytes.begin());
    OPENSSL_cleanse(data.data(), data.size());
    if (!usable) return std::unexpected(keychain_failure("повреждённый ключ"));
    return {};
}

// The key, once read, stays for the process: a keychain read may sit behind the user's unlock
// prompt, and the bridges use their secrets every few seconds.
struct KeptKey {
    std::mutex mutex;  // held only to look at or change the fields, never across the keychain
    std::condition_variable settled;
    bool reading = false;
    std::optional<Key> key;
    // Each read's failure, for those that waited for it: reading again at once would only make
    // every waiter wait its own bound in turn behind a keychain that does not answer.
    std::uint64_t reads = 0;
    std::string failure;
};

KeptKey& kept() {
    static KeptKey k;
    return k;
}

std::expected<void, std::string> obtain_key(Key& key) {
    KeptKey& k = kept();
    std::unique_lock lock(k.mutex);
    // One reader at a time, so that two first uses never make two keys. A read is bounded by its
    // keychain calls (a read and perhaps a store); the wait for it is bounded alike.
    const std::uint64_t reads_before = k.reads;
    const bool waited = k.reading;
    if (!k.settled.wait_for(lock, 2 * CALL_BOUND + std::chrono::seconds(5), [&] { return !k.reading; }))
        return std::unexpected(keychain_failure("the keyring did not answer"));
    if (k.key) {
        key.bytes = k.key->bytes;
        return {};
    }
    if (waited && k.reads != reads_before) return std::unexpected(k.failure);
    k.reading = true;
    lock.unlock();
    std::expected<void, std::string> got = std::unexpected(UNAVAILABLE);
    {
        struct Done {
            KeptKey& k;
            const std::expected<void, std::string>& got;
            ~Done() {
                {
                    std::lock_guard relock(k.mutex);
                    k.reading = false;
                    ++k.reads;
                    k.failure = got ? std::string() : got.error();
                }
                k.settled.notify_all();
            }
        } done{k, got};
        got = read_or_create_key(key);
        if (got) {
            std::lock_guard relock(k.mutex);
            k.key.emplace().bytes = key.bytes;
        }
    }
    return got;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A 5-byte secret gives 37 bytes: magic at 0, nonce at 4, ciphertext at 16, tag at 21. An empty
// secret gives just the 32 bytes of overhead.
std::expected<std::string, std::string> seal(const Key& key, std::string_view secret) {
    if (secret.size() > MAX_SECRET) return std::unexpected(UNAVAILABLE);
    std::string blob(MAGIC.size() + NONCE_LEN + secret.size() + TAG_LEN, '\0');
    std::copy(MAGIC.begin(), MAGIC.end(), blob.begin());
    unsigned char* nonce = bytes_of(blob) + MAGIC.size();
    // The nonce must be fresh for each blob: GCM breaks down when one key meets the same nonce
    // twice.
    if (RAND_bytes(nonce, NONCE_LEN) != 1) return std::unexpected(UNAVAILABLE);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    unsigned char* out = nonce + NONCE_LEN;
    // The update without an output buffer feeds in the magic as additional data, so the tag covers
    // it too. GCM's final step writes no bytes, which leaves the place after the ciphertext free
    // for the tag.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(MAGIC), static_cast<int>(MAGIC.size())) != 1 ||
        (!secret.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, bytes_of(secret), static_cast<int>(secret.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out + secret.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, out + secret.size()) != 1)
        return std::unexpected(UNAVAILABLE);
    return blob;
}

std::expected<std::string, std::string> open(const Key& key, std::string_view blob) {
    if (blob.size() < MAGIC.size() + NONCE_LEN + TAG_LEN || blob.size() > MAX_SECRET || !blob.starts_with(MAGIC)) return std::unexpected(FOREIGN);
    const unsigned char* nonce = bytes_of(blob) + MAGIC.size();
    const std::string_view sealed = blob.substr(MAGIC.size() + NONCE_LEN);
    // For a 37-byte blob `sealed` has 21 bytes and n is 5. The size test above keeps this
    // subtraction from wrapping around.
    const std::size_t n = sealed.size() - TAG_LEN;
    std::string plain(n, '\0');
    std::array<unsigned char, TAG_LEN> tag{};
    std::copy_n(bytes_of(sealed) + n, TAG_LEN, tag.begin());
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(UNAVAILABLE);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1)
        return std::unexpected(UNAVAILABLE);
    // The magic goes in first, as in seal(), and the tag must be set before the final step, which
    // checks it. Until then the decrypted bytes prove nothing, so a failure wipes them. A wrong
    // key and an altered blob fail alike here.
    const bool ok =
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(MAGIC), static_cast<int>(MAGIC.size())) == 1 &&
        (n == 0 || EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, bytes_of(sealed), static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + n, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(FOREIGN);
    }
    return plain;
}

}  // namespace

std::expected<std::string, std::string> protect(std::string_view bytes, Direction direction) {
    Key key;
    if (auto got = obtain_key(key); !got) return std::unexpected(got.error());
    return direction == Direction::Seal ? seal(key, bytes) : open(key, bytes);
}

std::expected<void, std::string> can_seal() {
    Key key;
    return obtain_key(key);
}

// Copies the key under the mutex and decrypts after releasing it, so other users of the key are
// not held up.
std::optional<std::expected<std::string, std::string>> open_if_key_at_hand(std::string_view blob) {
    Key key;
    {
        KeptKey& k = kept();
        std::lock_guard lock(k.mutex);
        if (!k.key) return std::nullopt;
        key.bytes = k.key->bytes;
    }
    return open(key, blob);
}

bool has_sealed_form(std::string_view blob) { return blob.size() >= SEALED_OVERHEAD && blob.starts_with(MAGIC); }

void forget_key() {
    KeptKey& k = kept();
    std::unique_lock lock(k.mutex);
    // A read under way would store its key after the reset, so it is waited for. The reset runs
    // Key's destructor, which wipes the bytes.
    k.settled.wait(lock, [&] { return !k.reading; });
    k.key.reset();
}

}  // namespace molarix::keychain
