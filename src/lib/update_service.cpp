/*
 * Finds, checks and installs a newer release of the program on Linux. obtain gathers the feed
 * address, release key, current version, platform and executable path into a Service; check
 * fetches the feed and read_feed turns it into a Release, or nothing when there is no newer one;
 * download_and_install then fetches that release and replaces the executable. The steps run in
 * that order, each handing its result to the next, and problems come back as text. The file is
 * replaced only after the signature and the program's target have been checked.
 */
#include "lib/update_service.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "platform/base64.h"
#include "platform/file_io.h"
#include "platform/http.h"
#include "platform/json_strict.h"

namespace molarix::updates {
namespace {

const std::string UPDATER_AGENT = "MolarixDesktop-Updater/" + std::string(VERSION);

// A version taken apart for comparison. parse fills core with exactly three numbers; an empty pre
// means a full release. Pre-release identifiers stay text, so their size has no numeric limit.
struct SemVer {
    std::vector<unsigned long long> core;  // major, minor, patch
    std::vector<std::string> pre;          // pre-release identifiers; build metadata dropped
};

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool identifier_ok(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                             std::string_view::npos;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. parse
// relies on this to refuse stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const auto next = s.find(sep, at);
        // For the last part next is npos, and substr cuts the oversized length down to the end of
        // the text.
        parts.push_back(s.substr(at, next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

// Reads a semantic version, or gives nothing if any part breaks the rules. "1.2.3-beta.1+42"
// becomes core 1, 2, 3 and pre "beta", "1"; the "42" is checked and dropped.
std::optional<SemVer> parse(std::string_view text) {
    // Build metadata is cut off first because it may hold a dash, which would otherwise be taken
    // for the start of a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        for (auto id : split(text.substr(dash + 1), '.')) {
            // A leading zero is refused only in an all-digit identifier: "01" fails, while "0" and
            // "0a" pass. compare_identifiers depends on this.
            if (!identifier_ok(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    for (auto p : parts) {
        unsigned long long n = 0;
        if (!numeric(p) || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        // A number too large for the type makes the version invalid; it does not wrap round.
        if (std::from_chars(p.data(), p.data() + p.size(), n).ec != std::errc{}) return std::nullopt;
        v.core.push_back(n);
    }
    return v;
}

// Orders two pre-release identifiers as -1, 0 or 1. Numbers carry no leading zeros, so the longer
// one is larger: "9" comes before "10" by length alone, with no conversion that could overflow.
// Other identifiers compare by character code, so capitals come before small letters.
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool an = numeric(a), bn = numeric(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A missing key and a value that is not a string look the same to the caller; an empty string
// counts as present.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Whether a trusted comment carries the blank-separated token `<name>:<value>`.
bool comment_carries(std::string_view comment, std::string_view name, std::string_view value) {
    std::size_t at = 0;
    while (at < comment.size()) {
        const auto end = comment.find_first_of(" \t", at);
        const auto token = comment.substr(at, end - at);
        // The length test makes this an exact match, not a prefix match: for version 1.2.3 the
        // token "version:1.2.30" is one character too long.
        if (token.size() == name.size() + 1 + value.size() && token.starts_with(name) && token[name.size()] == ':' &&
            token.ends_with(value))
            return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

// What in an ELF header says where a program runs: the magic, word size, byte order and format
// version (bytes 0-6), and the machine (bytes 18-19). The OS/ABI byte is left out: the toolchain
// sets it for some programs that run here all the same.
constexpr std::size_t ELF_HEAD = 20;

// Gives nine raw bytes that are compared for equality only, or nothing if the head is short or not
// that of a program.
std::optional<std::string> elf_target(std::string_view head) {
    // The literal is in two pieces because E is a hex digit: written as one, the escape would run
    // on into it.
    if (head.size() < ELF_HEAD || !head.starts_with("\x7f" "ELF")) return std::nullopt;
    const bool little = head[5] == 1;
    // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
    // signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[i])); };
    // The type field follows the file's own byte order: the bytes 03 00 in a little-endian file
    // and 00 03 in a big-endian one both give 3.
    const unsigned type = little ? byte(16) | byte(17) << 8 : byte(16) << 8 | byte(17);
    if (type != 2 && type != 3) return std::nullopt;  // an executable, or a position-independent one
    return std::string(head.substr(0, 7)) + std::string(head.substr(18, 2));
}

// The running program's own target: an update must be a program for the same machine.
const std::optional<std::string>& own_elf_target() {
    // Worked out once, at first use, and kept. A failed read is kept too, and then
    // download_and_install refuses each release until the program restarts.
    static const std::optional<std::string> target = [] {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        std::string head(ELF_HEAD, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return in ? elf_target(head) : std::nullopt;
    }();
    return target;
}

http::Request get(std::string url, std::chrono::milliseconds timeout, std::size_t max_body) {
    http::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.timeout = timeout;
    r.max_body = max_body;
    r.user_agent = UPDATER_AGENT;
    return r;
}

// The configured key is base64 around a minisign key file, so it is decoded first and parsed
// second. Both failures give the same message.
std::expected<minisign::PublicKey, std::string> release_key(const AppContext& context) {
    std::string encoded = context.updater.pubkey;
#ifdef MOLARIX_TEST_HOOKS
    // Test builds may swap in their own key through the environment; an empty variable leaves the
    // configured one in force.
    if (const char* test = std::getenv("MOLARIX_TEST_UPDATE_PUBKEY"); test && *test) encoded = test;
#endif
    const auto file = base64::decode(encoded);
    if (!file) return std::unexpected("the release key is not valid");
    auto key = minisign::parse_public_key(*file);
    if (!key) return std::unexpected("the release key is not valid");
    return *key;
}

}  // namespace

// Gives -1, 0 or 1, or nothing if either text is not a valid version. The order runs 1.0.0-alpha,
// 1.0.0-alpha.1, 1.0.0-beta, 1.0.0; versions that differ only in build metadata are equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse(a), vb = parse(b);
    if (!va || !vb) return std::nullopt;
    // The vectors compare number by number from the left, so 1.10.0 is newer than 1.9.3.
    if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
    // A pre-release precedes its release.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
        if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
    // All shared identifiers are equal here, so the shorter list comes first.
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Gives a name such as "linux-x86_64". The same text is the key looked up in the feed and the
// platform expected in the signature's trusted comment, so the publishing side has to use this
// exact form.
std::string platform_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "linux-unknown";
    return std::string("linux-") + u.machine;
}

std::expected<Service, std::string> obtain(const AppContext& context, std::string_view origin) {
    if (!context.updater.active) return std::unexpected("the updater is switched off");
    if (context.updater.endpoints.empty()) return std::unexpected("no release feed is configured");
    Service s;
    // The endpoint is appended to the origin as it stands, and only the first one is used. The
    // https test looks at the joined address.
    s.feed_url = std::string(origin) + context.updater.endpoints.front();
    if (!s.feed_url.starts_with("https://")) return std::unexpected("the release feed must be https");
    auto key = release_key(context);
    if (!key) return std::unexpected(key.error());
    s.key = *key;
    s.current = context.version;
    s.platform = platform_name();
    std::error_code ec;
    // The link is resolved to the real path because that file is the one replaced later.
    s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the program's executable: " + ec.message());
    return s;
}

std::expected<std::optional<Release>, std::string> check(const Service& service) {
    // The feed may be at most 1 MiB (1 << 20 bytes).
    const auto answer = http::send(get(service.feed_url, FEED_TIMEOUT, 1u << 20));
    if (!answer) return std::unexpected("the release feed cannot be read: " + answer.error().text);
    if (answer->status != 200) return std::unexpected(fmt::format("the release feed answered {}", answer->status));
    return read_feed(answer->body, service.current, service.platform);
}

// Has three outcomes: an error for a feed that cannot be used, nothing when the feed's version is
// not newer, and a release otherwise.
std::expected<std::optional<Release>, std::string> read_feed(std::string_view body, std::string_view current,
                                                             std::string_view platform) {
    const auto feed = json_strict::parse(body);
    if (!feed || !feed->is_object()) return std::unexpected(std::string("the release feed is not valid"));
    const auto version = text_field(*feed, "version");
    const auto notes = feed->find("notes");
    const auto platforms = feed->find("platforms");
    if (!version || (notes != feed->end() && !notes->is_string() && !notes->is_null()) || platforms == feed->end() ||
        !platforms->is_object())
        return std::unexpected(std::string("the release feed is not valid"));
    const auto newer = compare_versions(*version, current);
    if (!newer) return std::unexpected(std::string("the release feed names an invalid version"));
    // Returns before the platform is looked up, so an up-to-date program gets no error from a feed
    // that lacks an entry for it. Equal and older versions both end here, so the feed cannot cause
    // a downgrade.
    if (*newer <= 0) return std::nullopt;
    const auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("the release feed has no release for {}", platform));
    const auto url = text_field(*entry, "url");
    const auto signature = entry->find("signature");
    if (!url || (signature != entry->end() && !signature->is_string() && !signature->is_null()))
        return std::unexpected(std::string("the release feed is not valid"));
    Release r;
    r.version = *version;
    r.notes = notes != feed->end() && notes->is_string() ? notes->get<std::string>() : std::string();
    r.url = *url;
    // A missing or null signature becomes an empty text here, so the release can still be
    // announced; download_and_install is what refuses it.
    r.signature = signature != entry->end() && signature->is_string() ? signature->get<std::string>() : std::string();
    return r;
}

std::expected<void, std::string> download_and_install(const Service& service, const Release& release) {
    if (!release.url.starts_with("https://")) return std::unexpected(std::string("the release address must be https"));
    if (release.signature.empty()) return std::unexpected(std::string("the release is not signed"));
    const auto sig_file = base64::decode(release.signature);
    // The empty error only fills the place when base64 decoding failed; the branch below tells the
    // two cases apart by sig_file.
    auto signature = sig_file ? minisign::parse_signature(*sig_file)
                              : std::expected<minisign::Signature, std::string>(std::unexpected(""));
    if (!signature) {
        if (!sig_file) return std::unexpected(std::string("the release signature cannot be read"));
        return std::unexpected("the release signature cannot be read: " + signature.error());
    }
    // Ties the signature to this version and platform, so a file signed for another one is not
    // accepted in its place. Both tests come before the download, so a mismatch costs no transfer.
    if (!comment_carries(signature->trusted_comment, "version", release.version))
        return std::unexpected(fmt::format("the release signature is not for version {}", release.version));
    if (!comment_carries(signature->trusted_comment, "platform", service.platform))
        return std::unexpected(fmt::format("the release signature is not for {}", service.platform));

    const auto answer = http::send(get(release.url, DOWNLOAD_TIMEOUT, service.max_artifact));
    if (!answer) {
        // Matches the HTTP layer's error text word for word; if that wording changes, the user
        // gets the general download message. The shift by 20 turns bytes into whole MiB, rounding
        // down.
        if (answer.error().text == "the answer is too long")
            return std::unexpected(fmt::format("the release is larger than {} MiB", service.max_artifact >> 20));
        return std::unexpected("the release cannot be downloaded: " + answer.error().text);
    }
    if (answer->status != 200) return std::unexpected(fmt::format("the release download answered {}", answer->status));
    // The signature covers the downloaded bytes, so this has to pass before they are read as a
    // program or written to disk.
    if (auto valid = minisign::verify(service.key, *signature, answer->body); !valid) return valid;
    const auto target = elf_target(answer->body);
    // An unknown target on either side refuses the release, as does a difference between the two.
    if (!target || !own_elf_target() || *target != *own_elf_target())
        return std::unexpected(fmt::format("the release is not a program for {}", service.platform));

    if (auto written = file_io::replace(service.executable, answer->body, 0755); !written)
        return std::unexpected("the release cannot be installed: " + written.error().message());
    // The file-creation mask may have taken bits off; the program stays runnable by everyone.
    std::error_code ec;
    // The new program is already in place, so a failure here is not reported. Nothing here
    // restarts the program.
    std::filesystem::permissions(service.executable, std::filesystem::perms(0755), ec);
    return {};
}

}  // namespace molarix::updates
