#pragma once

// A paired terminal for job and password tests whose replies each test scripts itself: a fake
// terminal on a LAN address at port 80 in the test's own network namespace, and the fake CRM
// server answering 200 unless told otherwise.

#include <string>
#include <vector>

#include "fake_terminal.h"
#include "fixture.h"
#include "paired_fixture.h"

namespace molarix::terminal::testing {

inline const std::string PASSWORD = ADMIN_PASSWORD;
inline const std::string TERMINAL_IP = "192.168.50.2";

// Plain http is enough here: the jobs do not care which scheme carries them.
inline fakes::FakeTerminalOptions terminal_on_lan() {
    auto o = on_lan();
    o.https_port = -1;
    return o;
}

// A reply of the exact text given, JSON or not.
inline fakes::Reply text_reply(const std::string& body, int status = 200) { return fakes::Reply(status, body); }

class PairedTerminal : public WithCrm {
protected:
    void SetUp() override {
        WithCrm::SetUp();
        seal(Secret::DeviceKey, DEVICE_KEY);
        seal(Secret::AdminPassword, PASSWORD);
        TerminalSettings settings;
        settings.serial = terminal.options().serial;
        settings.ip = TERMINAL_IP;
        settings.scheme = "http";
        ASSERT_TRUE(save_settings(state, settings));
        crm.set_fallback(text_reply("{}"));
    }

    // The CRM requests of one action, bodies parsed.
    std::vector<nlohmann::json> bodies(const std::string& action) {
        std::vector<nlohmann::json> out;
        for (const auto& r : crm.received())
            if (r.query == "action=" + action) out.push_back(nlohmann::json::parse(r.body));
        return out;
    }
    // The terminal's authorised requests other than the device-information probe, as
    // "METHOD /path?query".
    std::vector<std::string> terminal_lines() {
        std::vector<std::string> out;
        for (const auto& r : terminal.received())
            if (r.path != "/ISAPI/System/deviceInfo" && r.header("Authorization"))
                out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
        return out;
    }
    std::vector<fakes::Received> terminal_requests(const std::string& path) {
        std::vector<fakes::Received> out;
        for (const auto& r : terminal.received())
            if (r.path == path && r.header("Authorization")) out.push_back(r);
        return out;
    }

    fakes::FakeTerminal terminal{terminal_on_lan()};
};

}  // namespace molarix::terminal::testing
