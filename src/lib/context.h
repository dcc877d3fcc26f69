#pragma once

// The build-time application context: identity, declared windows, built-in pages, permission
// sets and updater settings, read from the embedded molarix.json.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.h"
#include "platform/shell.h"

namespace molarix {

enum class PageKind { Local, Crm, MakerSubdomains };

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<PageKind> pages;
    std::vector<std::string> grants;
};

struct UpdaterSettings {
    bool active = false;
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::vector<shell::WindowSpec> windows;
    std::span<const EmbeddedFile> pages;
    std::vector<PermissionSet> permissions;
    UpdaterSettings updater;
};

// Reads the configuration text; every listed page must be among the embedded ones.
std::expected<AppContext, std::string> make_context(std::string_view config_text, std::span<const EmbeddedFile> pages);

// The embedded molarix.json and built-in pages of this build.
std::string_view embedded_config();
std::span<const EmbeddedFile> embedded_pages();

}  // namespace molarix
