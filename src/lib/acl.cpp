#include "lib/acl.h"

#include <algorithm>
#include <string>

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

// "crm.molarix.example" -> "molarix.example"; nothing when that would be a bare top-level domain.
std::optional<std::string_view> parent_domain(std::string_view host) {
    const auto dot = host.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto parent = host.substr(dot + 1);
    if (parent.find('.') == std::string_view::npos) return std::nullopt;
    return parent;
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
