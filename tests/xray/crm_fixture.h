/*
 * Base fixture that gives each test a fresh server, folder and state; a derived SetUp must call
 * this one before using the state, which has no data folder or server address until then.
 */
#pragma once

// A bridge state in a scratch data folder, talking to a local fake CRM server.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "fake_shell.h"
#include "helpers.h"
#include "xray/settings.h"
#include "xray/state.h"

namespace molarix::xray::testing {

inline const std::string KEY = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

class WithCrm : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        fake_shell::reset();
        state.data_dir = dir.path / "Molarix";
        state.api_url = api_url;
    }
    void TearDown() override { unsetenv("MOLARIX_TEST_CA_FILE"); }

    void store_key(const std::string& key = KEY) { ASSERT_TRUE(save_device_key(state, key)); }
    // Copies under the lock because a background delivery may be writing entries; the newest comes
    // first.
    std::vector<JournalEntry> journal() {
        std::lock_guard lock(state.journal.mutex);
        return {state.journal.value.begin(), state.journal.value.end()};
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        for (const auto& n : fake_shell::recorder().notifications) out.push_back(n.body);
        return out;
    }

    fakes::FakeCrm crm;
    // Has to stay below crm: members are initialised in declaration order and this one asks the
    // server for its address.
    const std::string api_url = crm.origin() + "/api.php";
    TempDir dir;
    XrayState state;
};

}  // namespace molarix::xray::testing
