/*
 * Checks which window, showing which page, may call which command. The first two tests try
 * page_matches alone, with tables of page kinds, addresses and CRM origins. The last one runs the
 * permission sets built from the embedded configuration through allowed(), which needs the window
 * label, the page address and the command to fit together. Its list of service commands is read
 * from the first permission set, so the order of the sets matters to it.
 */
#include <gtest/gtest.h>

#include "lib/acl.h"
#include "lib/context.h"

namespace molarix {
namespace {

// An origin without a closing slash, the form page_matches and allowed() are given throughout.
constexpr std::string_view CRM = "https://crm.molarix.example";
const std::string LOCAL = "molarix://localhost/bridge.html";
const std::string CRM_PAGE = "https://crm.molarix.example/patients?id=1";
// Shares the CRM's parent domain but not its host, so it tells rules for CRM pages from rules for
// any subdomain.
const std::string MAKER = "https://help.molarix.example/page";

// Built on the first call and then kept, so every check sees the same permissions and the
// reference stays valid.
const AppContext& context() {
    static const AppContext c = *make_context(embedded_config(), embedded_pages());
    return c;
}

bool ok(const std::string& label, const std::string& url, std::string_view op) {
    return allowed(context().permissions, CRM, {label, url}, op);
}

TEST(PageMatches, Origins) {
    struct Case {
        PageKind kind;
        const char* url;
        bool matches;
    };
    // A CRM address must have "/" right after the origin. That rules out a longer host or an added
    // port beginning with the same text, and also the bare origin. Maker pages may be any number
    // of levels below the CRM's parent domain, the CRM's own host included, but not the parent
    // itself, and need https and no user name.
    const Case cases[] = {
        {PageKind::Local, "molarix://localhost/bridge.html", true},
        {PageKind::Local, "molarix://other/bridge.html", false},
        {PageKind::Local, "https://localhost/bridge.html", false},
        {PageKind::Crm, "https://crm.molarix.example/", true},
        {PageKind::Crm, "https://crm.molarix.example/a/b?c", true},
        {PageKind::Crm, "https://crm.molarix.example", false},
        {PageKind::Crm, "https://crm.molarix.example.evil.test/", false},
        {PageKind::Crm, "https://crm.molarix.example:8443/", false},
        {PageKind::Crm, "http://crm.molarix.example/", false},
        {PageKind::MakerSubdomains, "https://help.molarix.example/x", true},
        {PageKind::MakerSubdomains, "https://a.b.molarix.example/x", true},
        {PageKind::MakerSubdomains, "https://crm.molarix.example/", true},
        {PageKind::MakerSubdomains, "https://molarix.example/", false},
        {PageKind::MakerSubdomains, "https://evilmolarix.example/", false},
        {PageKind::MakerSubdomains, "http://help.molarix.example/", false},
        {PageKind::MakerSubdomains, "https://user@help.molarix.example/", false},
        {PageKind::MakerSubdomains, "https://molarix.example.evil.test/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(page_matches(c.kind, c.url, CRM), c.matches) << c.url;
}

// The maker's domain is the CRM host without its first label: crm.eu.molarix.uz gives
// eu.molarix.uz, so help.eu.molarix.uz matches and help.molarix.uz does not. If what is left is a
// public suffix, such as co.uk from crm.co.uk, nothing matches. The CRM's port and letter case
// play no part. A numeric label inside a name is fine, but a host ending in one, like 0x7f.1,
// counts as an IP address.
TEST(PageMatches, MakerPagesOnlyUnderADomainAClinicCanOwn) {
    struct Case {
        const char* crm;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        // an IP address has no subdomains
        {"https://192.168.1.10", "https://1.168.1.10/", false},
        {"https://127.0.0.1:8443", "https://10.0.0.1/", false},
        {"https://127.0.0.1:8443", "https://0.0.1/", false},
        {"https://10.0.0.1", "https://a.0.0.1/", false},
        {"https://0x7f.1", "https://a.1/", false},
        {"https://[::1]:8443", "https://x.[::1]/", false},
        // the parent would be a public suffix, of the registries or of a hosting service
        {"https://crm.co.uk", "https://evil.co.uk/", false},
        {"https://crm.com.uz", "https://other.com.uz/", false},
        {"https://clinic.github.io", "https://someone.github.io/", false},
        {"https://molarix.example", "https://x.example/", false},
        {"https://localhost:8443", "https://a.localhost/", false},
        // a registrable parent, or one below it
        {"https://crm.clinic.co.uk", "https://help.clinic.co.uk/", true},
        {"https://crm.clinic.co.uk", "https://other.co.uk/", false},
        {"https://crm.molarix.uz", "https://help.molarix.uz/", true},
        {"https://crm.eu.molarix.uz", "https://help.eu.molarix.uz/", true},
        {"https://crm.eu.molarix.uz", "https://help.molarix.uz/", false},
        {"https://CRM.Molarix.UZ", "https://help.molarix.uz/", true},
        {"https://crm.molarix.uz:8443", "https://help.molarix.uz/", true},
        {"https://crm.1.molarix.uz", "https://help.1.molarix.uz/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_matches(PageKind::MakerSubdomains, c.url, c.crm), c.matches) << c.crm << " " << c.url;
}

TEST(PermissionSets, Matrix) {
    const std::vector<std::string> all_windows = {"main", "bridge", "cache_confirm", "diagnostics",
                                                  "password", "splash", "update_toast"};
    const std::vector<std::string> service_windows = {"bridge", "cache_confirm", "diagnostics", "password", "splash",
                                                      "update_toast"};
    const auto& service_grants = context().permissions.at(0).grants;
    // Adding or removing a service command means changing this number. Stopping here also keeps
    // the loops below from passing on an empty or wrong set.
    ASSERT_EQ(service_grants.size(), 40u);
    for (const auto& window : service_windows) {
        for (const auto& cmd : service_grants) {
            EXPECT_TRUE(ok(window, LOCAL, cmd)) << window << " " << cmd;
            // The window label alone is not enough: the same window loses its service commands
            // once it shows a CRM page.
            EXPECT_FALSE(ok(window, CRM_PAGE, cmd)) << window << " " << cmd;
        }
    }
    // The reverse case: a local page gives the main window none of them.
    for (const auto& cmd : service_grants) {
        EXPECT_FALSE(ok("main", LOCAL, cmd)) << cmd;
        EXPECT_FALSE(ok("main", CRM_PAGE, cmd)) << cmd;
    }
    // Saved logins belong to the main window, on CRM and local pages. Another subdomain of the
    // same parent is refused.
    for (const char* cmd : {"saved_logins", "save_login", "forget_login", "saved_login_sign_in"}) {
        EXPECT_TRUE(ok("main", CRM_PAGE, cmd));
        EXPECT_TRUE(ok("main", LOCAL, cmd));
        EXPECT_FALSE(ok("main", MAKER, cmd));
        EXPECT_FALSE(ok("bridge", LOCAL, cmd));
    }
    // These commands are open to every listed window, but still only on the three known kinds of
    // page.
    for (const auto& window : all_windows) {
        for (const char* cmd : {"save_download", "open_saved_file", "reveal_saved_file", "shell:log", "shell:emit"}) {
            EXPECT_TRUE(ok(window, LOCAL, cmd));
            EXPECT_TRUE(ok(window, CRM_PAGE, cmd));
            EXPECT_TRUE(ok(window, MAKER, cmd));
            EXPECT_FALSE(ok(window, "https://elsewhere.test/", cmd));
        }
        EXPECT_FALSE(ok(window, LOCAL, "shell:devtools"));
    }
    // A label outside the list gets nothing, even for a command that all listed windows may call
    // on this page.
    EXPECT_FALSE(ok("other", LOCAL, "save_download"));
    EXPECT_FALSE(ok("bridge", LOCAL, "Xray_status"));
}

}  // namespace
}  // namespace molarix
