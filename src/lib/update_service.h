#pragma once

// The release feed, its signed artifacts and the installation over the program's own
// executable. The feed on the CRM origin is
//   {"version":"0.7.4","notes":"...","platforms":{"linux-x86_64":{"url":"https://...","signature":"..."}}}
// where `signature` is the Base64 of the whole .minisig file of the artifact, whose trusted
// comment carries the tokens "version:<version>" and "platform:<platform key>". The artifact is
// the new executable: an ELF for the machine the program runs on.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "platform/minisign.h"

namespace molarix::updates {

inline constexpr std::size_t MAX_ARTIFACT_BYTES = 200u << 20;
inline constexpr auto FEED_TIMEOUT = std::chrono::seconds(30);
inline constexpr auto DOWNLOAD_TIMEOUT = std::chrono::minutes(10);

// Semantic versions: <0 when a precedes b, 0 when equal, >0 when a follows b; nothing when
// either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Release {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;  // Base64 of the .minisig file; may be empty
};

struct Service {
    std::string feed_url;
    minisign::PublicKey key;
    std::string current;   // the running version
    std::string platform;  // "linux-x86_64"
    std::filesystem::path executable;
    std::size_t max_artifact = MAX_ARTIFACT_BYTES;
};

// "linux-" and the machine's architecture as uname reports it.
std::string platform_name();

std::expected<Service, std::string> obtain(const AppContext& context, std::string_view origin);
// The release the feed offers when it is strictly newer than the running version.
std::expected<std::optional<Release>, std::string> check(const Service& service);
// The same judgement over a feed's body, for the running version `current` on `platform`.
std::expected<std::optional<Release>, std::string> read_feed(std::string_view body, std::string_view current,
                                                             std::string_view platform);
// Nothing executable is written before the downloaded bytes have been verified.
std::expected<void, std::string> download_and_install(const Service& service, const Release& release);

}  // namespace molarix::updates
