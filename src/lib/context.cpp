/*
 * Builds the application context from the configuration text and refuses it as a whole if
 * something is missing, of the wrong type or not permitted. The helpers throw on bad input, and
 * make_context turns those exceptions into an error text, so no partly filled context gets out.
 * Pages are checked by name against the embedded files, first the listed ones, then the one each
 * window shows.
 */
#include "lib/context.h"

#include <algorithm>

#include "platform/json_strict.h"

std::span<const molarix::EmbeddedFile> molarix_config_file();
std::span<const molarix::EmbeddedFile> molarix_page_files();

namespace molarix {
namespace {

using nlohmann::json;

// An unknown name throws instead of falling back to a kind, so a misspelt entry in a permission
// set stops the whole configuration.
PageKind page_kind(const std::string& name) {
    if (name == "local") return PageKind::Local;
    if (name == "crm") return PageKind::Crm;
    if (name == "maker-subdomains") return PageKind::MakerSubdomains;
    throw std::invalid_argument("unknown page kind '" + name + "'");
}

// Each field is required: `at` throws on a missing key and `get` on a wrong type, and make_context
// reports either.
shell::WindowSpec window(const json& j) {
    shell::WindowSpec w;
    w.label = j.at("label").get<std::string>();
    w.page = j.at("page").get<std::string>();
    w.title = j.at("title").get<std::string>();
    w.inner = {j.at("width").get<int>(), j.at("height").get<int>()};
    w.resizable = j.at("resizable").get<bool>();
    w.centered = j.at("center").get<bool>();
    w.decorations = j.at("decorations").get<bool>();
    w.always_on_top = j.at("always_on_top").get<bool>();
    w.visible = j.at("visible").get<bool>();
    w.shadow = j.at("shadow").get<bool>();
    return w;
}

}  // namespace

std::expected<AppContext, std::string> make_context(std::string_view config_text, std::span<const EmbeddedFile> pages) {
    const auto parsed = json_strict::parse(config_text);
    // Checked before the try block, so text that does not parse and a top-level array get this
    // same message.
    if (!parsed || !parsed->is_object()) return std::unexpected("configuration is not one JSON object");
    const json& j = *parsed;
    try {
        AppContext c;
        c.product_name = j.at("product_name").get<std::string>();
        c.version = j.at("version").get<std::string>();
        c.identifier = j.at("identifier").get<std::string>();
        c.description = j.at("description").get<std::string>();
        c.package_name = j.at("package_name").get<std::string>();
        for (const auto& w : j.at("windows")) c.windows.push_back(window(w));
        for (const auto& name : j.at("pages")) {
            const auto n = name.get<std::string>();
            // Names must match exactly. The listed pages are only checked here; the context
            // receives the full span below.
            if (std::ranges::none_of(pages, [&](const EmbeddedFile& f) { return f.name == n; }))
                return std::unexpected("built-in page '" + n + "' is missing");
        }
        // The span is kept, not the files, so the embedded pages must outlive the context.
        c.pages = pages;
        // A window may show a page absent from the "pages" list, so its page is looked up among
        // the embedded files separately.
        for (const auto& w : c.windows) {
            if (std::ranges::none_of(pages, [&](const EmbeddedFile& f) { return f.name == w.page; }))
                return std::unexpected("window '" + w.label + "' shows a missing page");
        }
        for (const auto& p : j.at("permissions")) {
            PermissionSet set;
            set.identifier = p.at("identifier").get<std::string>();
            set.windows = p.at("windows").get<std::vector<std::string>>();
            for (const auto& kind : p.at("pages")) set.pages.push_back(page_kind(kind.get<std::string>()));
            set.grants = p.at("grants").get<std::vector<std::string>>();
            // The developer-tools toggle is never a page's to call.
            if (std::ranges::find(set.grants, "shell:devtools") != set.grants.end())
                return std::unexpected("permission set '" + set.identifier + "' grants the developer tools");
            // Updates are installed only through the update window's own command.
            if (std::ranges::any_of(set.grants, [](const std::string& g) { return g.starts_with("updater:"); }))
                return std::unexpected("permission set '" + set.identifier + "' grants the updater to pages");
            // Reached only when neither refusal above applied; one forbidden grant rejects the
            // entire configuration, not just its set.
            c.permissions.push_back(std::move(set));
        }
        const json& u = j.at("updater");
        c.updater.active = u.at("active").get<bool>();
        c.updater.dialog = u.at("dialog").get<bool>();
        c.updater.endpoints = u.at("endpoints").get<std::vector<std::string>>();
        c.updater.pubkey = u.at("pubkey").get<std::string>();
        return c;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("configuration: ") + e.what());
    }
}

std::string_view embedded_config() {
    // Uses the first file without a check, so the embedded configuration must hold at least one.
    // The view points at the embedded bytes and copies nothing.
    const auto files = molarix_config_file();
    return {reinterpret_cast<const char*>(files[0].data.data()), files[0].data.size()};
}

std::span<const EmbeddedFile> embedded_pages() { return molarix_page_files(); }

}  // namespace molarix
