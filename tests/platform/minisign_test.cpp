/*
 * Checks public key and signature parsing and the verification of a release file against fixtures.
 * A signature text is parsed first, which already settles its form, and `verify` then takes the
 * key, the parsed signature and the file's bytes. The error texts are compared exactly, so
 * rewording one in the implementation breaks these tests.
 */
#include "platform/minisign.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/base64.h"

namespace molarix {
namespace {

// Made by the minisign tool: key.pub signs `artifact` in the default prehashed form, in the
// legacy form, and with another key.
std::string fixture(const std::string& name) {
    // Binary mode keeps the bytes as they are, since a signature covers them exactly.
    std::ifstream in(std::string(MOLARIX_SOURCE_DIR) + "/tests/fixtures/release/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

minisign::PublicKey key() { return *minisign::parse_public_key(fixture("key.pub")); }

// Computes the 64-byte digest that a prehashed signature signs in place of the file itself.
std::string blake2b512(std::string_view data) {
    std::string digest(64, '\0');
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
               nullptr);
    return digest;
}

TEST(Minisign, VerifiesTheToolsPrehashedSignature) {
    const auto sig = minisign::parse_signature(fixture("artifact.minisig"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(minisign::verify(key(), *sig, fixture("artifact")));
    EXPECT_EQ(sig->trusted_comment, "timestamp:1766100000 version:0.7.4 platform:linux-x86_64");
}

TEST(Minisign, RefusesTheLegacyForm) {
    const std::string legacy_error = "the signature is in the legacy form; only prehashed signatures are accepted";
    EXPECT_EQ(minisign::parse_signature(fixture("artifact.legacy.minisig")).error(), legacy_error);

    // A genuine prehashed signature relabelled as legacy, with the release's digest served as the
    // file: the Ed25519 signature over those 64 bytes is genuine, so only the form itself can be
    // refused.
    auto lines = fixture("artifact.minisig");
    // The second line holds the signature in base64. Its first two decoded bytes name the
    // algorithm: `ED` is prehashed, `Ed` is legacy.
    const auto first = lines.find('\n') + 1;
    const auto end = lines.find('\n', first);
    auto blob = *base64::decode(std::string_view(lines).substr(first, end - first));
    ASSERT_EQ(blob.substr(0, 2), "ED");
    blob[1] = 'd';
    lines.replace(first, end - first, base64::encode(blob));
    const auto relabelled = minisign::parse_signature(lines);
    ASSERT_FALSE(relabelled);
    EXPECT_EQ(relabelled.error(), legacy_error);
    // The signature keeps its true form here, but the digest is served as the file. Verification
    // hashes what it is given, so it compares a digest of the digest and fails.
    EXPECT_FALSE(minisign::verify(key(), *minisign::parse_signature(fixture("artifact.minisig")),
                                  blake2b512(fixture("artifact"))));
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
    const std::string artifact = fixture("artifact");
    std::string tampered = artifact;
    // Flips a single bit, so the length stays the same.
    tampered[12] ^= 1;
    auto other_comment = *minisign::parse_signature(fixture("artifact.minisig"));
    // The signature over the file still matches here; only the second signature, which also covers
    // the trusted comment, can reveal the change.
    other_comment.trusted_comment = "timestamp:1766100000 version:9.9.9 platform:linux-x86_64";
    struct Case {
        const char* what;
        minisign::Signature sig;
        std::string data;
        std::string error;
    } cases[] = {
        {"tampered", *minisign::parse_signature(fixture("artifact.minisig")), tampered,
         "the release signature does not match"},
        {"truncated", *minisign::parse_signature(fixture("artifact.minisig")), artifact.substr(0, 20),
         "the release signature does not match"},
        {"other key", *minisign::parse_signature(fixture("artifact.otherkey.minisig")), artifact,
         "the release is signed with another key"},
        {"trusted comment changed", other_comment, artifact, "the trusted comment signature does not match"},
    };
    for (const auto& c : cases) {
        const auto verified = minisign::verify(key(), c.sig, c.data);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error(), c.error) << c.what;
    }
}

// Covers an empty text, a comment line alone, a text cut in half and a damaged signature line. A
// signature file is no public key either, although both begin with a comment line.
TEST(Minisign, RejectsTextsThatAreNotItsFormats) {
    const std::string sig = fixture("artifact.minisig");
    for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), sig.substr(0, sig.size() / 2),
                                    "untrusted comment: x\nRUS" + sig.substr(58)}) {
        EXPECT_FALSE(minisign::parse_signature(text)) << text;
    }
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
    EXPECT_FALSE(minisign::parse_public_key(sig));
}

}  // namespace
}  // namespace molarix
