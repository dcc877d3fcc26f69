#pragma once

// A paired terminal on the test's own network (192.168.50.2, ports 80 and 443, inside the
// namespace of tests/support/netns_run.sh) behaving as DeviceModel says, with the bridge's
// settings and sealed secrets in a scratch data folder and a fake CRM server.

#include <gtest/gtest.h>

#include "device_model.h"
#include "fake_terminal.h"
#include "fixture.h"
#include "terminal/backfill.h"
#include "terminal/push.h"
#include "terminal/search_id.h"
#include "terminal/settings.h"
#include "terminal/xml.h"

namespace molarix::terminal::testing {

inline const std::string ADMIN_PASSWORD = "Admin12345";
inline const std::string PUSH_PASSWORD = "push-secret&7";

inline fakes::FakeTerminalOptions on_lan() {
    fakes::FakeTerminalOptions o;
    o.address = "192.168.50.2";
    o.http_port = 80;
    o.https_port = 443;
    o.password = ADMIN_PASSWORD;
    return o;
}

// The push target that pairing received, as the settings keep it.
inline PushConfig paired_push() { return PushConfig{"crm.example", "/api/att/push", "HTTPS", "t-17", PUSH_PASSWORD, 443}; }

class Paired : public WithCrm {
protected:
    void SetUp() override {
        WithCrm::SetUp();
        PUSH_CHECKED.store(false);
        ACS_PLAIN.store(false);
        model.install(terminal);
        settings.serial = terminal.options().serial;
        settings.mac = terminal.options().mac;
        settings.name = terminal.options().name;
        settings.ip = "192.168.50.2";
        const auto push = paired_push();
        settings.push_host = push.host;
        settings.push_port = push.port;
        settings.push_path = push.path;
        settings.push_protocol = push.protocol;
        settings.push_user = push.user;
        ASSERT_TRUE(save_settings(state, settings));
        seal(Secret::DeviceKey, DEVICE_KEY);
        seal(Secret::AdminPassword, ADMIN_PASSWORD);
        seal(Secret::PushPassword, PUSH_PASSWORD);
    }

    // The target written into the terminal's list as entry 1, the way the terminal keeps it.
    void push_in_place() {
        std::lock_guard lock(model.mutex);
        model.hosts = {"<HttpHostNotification>\n<id>1</id>\n<url>" + *xml_escape(push_url(paired_push())) +
                       "</url>\n<protocolType>HTTPS</protocolType>\n<hostName>crm.example</hostName>\n<portNo>443</portNo>\n"
                       "<httpAuthenticationMethod>none</httpAuthenticationMethod>\n</HttpHostNotification>"};
    }

    // Request lines the terminal served (the digest round trips' first sends left out).
    std::vector<std::string> served() {
        std::vector<std::string> lines;
        for (const auto& r : terminal.received())
            if (r.header("Authorization")) lines.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
        return lines;
    }

    std::vector<std::string> actions() {
        std::vector<std::string> names;
        for (const auto& r : crm.received()) names.push_back(r.query.substr(r.query.find('=') + 1));
        return names;
    }

    DeviceModel model;  // outlives the terminal that answers from it
    fakes::FakeTerminal terminal{on_lan()};
    TerminalSettings settings;
};

}  // namespace molarix::terminal::testing
