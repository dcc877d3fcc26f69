#include "platform/minisign.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace molarix {
namespace {

// Made by the minisign tool: key.pub signs `artifact` in the default prehashed form, in the
// legacy form, and with another key.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MOLARIX_SOURCE_DIR) + "/tests/fixtures/release/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

minisign::PublicKey key() { return *minisign::parse_public_key(fixture("key.pub")); }

TEST(Minisign, VerifiesTheToolsPrehashedAndLegacySignatures) {
    const std::string artifact = fixture("artifact");
    for (const char* name : {"artifact.minisig", "artifact.legacy.minisig"}) {
        const auto sig = minisign::parse_signature(fixture(name));
        ASSERT_TRUE(sig) << name;
        EXPECT_TRUE(minisign::verify(key(), *sig, artifact)) << name;
    }
    EXPECT_TRUE(minisign::parse_signature(fixture("artifact.minisig"))->prehashed);
    EXPECT_FALSE(minisign::parse_signature(fixture("artifact.legacy.minisig"))->prehashed);
    EXPECT_EQ(minisign::parse_signature(fixture("artifact.minisig"))->trusted_comment,
              "timestamp:1766100000 version:0.7.4");
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
    const std::string artifact = fixture("artifact");
    std::string tampered = artifact;
    tampered[12] ^= 1;
    auto other_comment = *minisign::parse_signature(fixture("artifact.minisig"));
    other_comment.trusted_comment = "timestamp:1766100000 version:9.9.9";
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
        {"legacy tampered", *minisign::parse_signature(fixture("artifact.legacy.minisig")), tampered,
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
