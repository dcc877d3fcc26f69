#include "lib/acl.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include <libpsl.h>

namespace molarix {
namespace {

struct Url {
    std::string_view scheme;
    std::string_view host;  // without port
};

// Just enough of URL parsing for the origin tests below: scheme, then "//", then the authority.
std::optional<Url> split(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Url u{url.substr(0, colon), {}};
    std::string_view rest = url.substr(colon + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in our pages
    if (authority.starts_with('[')) {
        u.host = authority.substr(0, authority.find(']') + 1);
    } else {
        u.host = authority.substr(0, authority.find(':'));
    }
    return u;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                  std::tolower(static_cast<unsigned char>(y)); });
}

// A host written as an IP address: a bracketed IPv6 literal, or (as browsers read hosts) a host
// whose last label is a number, "10.0.0.1" and "0x7f.1" alike.
bool is_ip_address(std::string_view host) {
    if (host.starts_with('[')) return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.starts_with("0x") || last.starts_with("0X")) {
        last.remove_prefix(2);
        return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

// The public-suffix list as the system keeps it (the newer of the packaged file and libpsl's own
// copy), loaded once and kept for the life of the program.
const psl_ctx_t* suffixes() {
    static const psl_ctx_t* const list = []() -> const psl_ctx_t* {
        if (const psl_ctx_t* latest = psl_latest(nullptr)) return latest;
        return psl_builtin();
    }();
    return list;
}

// "crm.molarix.example" -> "molarix.example": the domain one level above the host, and only when
// that is a domain some clinic could own. An IP address has no parent, and a public suffix
// ("co.uk", "github.io") belongs to everyone, so neither gives maker pages.
std::optional<std::string> parent_domain(std::string_view host) {
    if (is_ip_address(host)) return std::nullopt;
    std::string lower(host);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto dot = lower.find('.');
    if (dot == std::string::npos || suffixes() == nullptr) return std::nullopt;
    const char* registrable = psl_registrable_domain(suffixes(), lower.c_str());
    if (registrable == nullptr || lower.size() - dot - 1 < std::strlen(registrable)) return std::nullopt;
    return lower.substr(dot + 1);
}

}  // namespace

bool page_matches(PageKind kind, std::string_view url, std::string_view crm_origin) {
    switch (kind) {
        case PageKind::Local: {
            const auto u = split(url);
            return u && u->scheme == APP_SCHEME && u->host == APP_HOST;
        }
        case PageKind::Crm:
            return url.size() > crm_origin.size() && url.starts_with(crm_origin) && url[crm_origin.size()] == '/';
        case PageKind::MakerSubdomains: {
            const auto u = split(url);
            const auto crm = split(crm_origin);
            if (!u || !crm || u->scheme != "https") return false;
            const auto parent = parent_domain(crm->host);
            if (!parent) return false;
            return u->host.size() > parent->size() + 1 && u->host[u->host.size() - parent->size() - 1] == '.' &&
                   iequals(u->host.substr(u->host.size() - parent->size()), *parent);
        }
    }
    return false;
}

bool allowed(const std::vector<PermissionSet>& sets, std::string_view crm_origin, const shell::Caller& caller,
             std::string_view operation) {
    return std::ranges::any_of(sets, [&](const PermissionSet& set) {
        return std::ranges::find(set.windows, caller.label) != set.windows.end() &&
               std::ranges::find(set.grants, operation) != set.grants.end() &&
               std::ranges::any_of(set.pages, [&](PageKind k) { return page_matches(k, caller.url, crm_origin); });
    });
}

}  // namespace molarix
