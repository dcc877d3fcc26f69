#pragma once

// The terminal bridge's state in a scratch data folder, with its sealed secrets at hand and a
// local fake CRM server trusted through the test CA, for the tests of every terminal module.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_crm.h"
#include "fake_shell.h"
#include "terminal/settings.h"
#include "terminal/state.h"

namespace molarix::terminal::testing {

inline const std::string DEVICE_KEY = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

struct ScratchDir {
    ScratchDir() {
        char name[] = "/tmp/molarix-terminal-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

class WithState : public ::testing::Test {
protected:
    void SetUp() override {
        fake_shell::reset();
        state.data_dir = dir.path / "Molarix";
    }
    void seal(Secret kind, const std::string& value) { ASSERT_TRUE(save_secret(state, kind, value)); }
    std::vector<JournalEntry> journal() {
        std::lock_guard lock(state.live.mutex);
        return {state.live.value.journal.begin(), state.live.value.journal.end()};
    }
    int changes() {
        int n = 0;
        for (const auto& e : fake_shell::recorder().events) n += e.target == "bridge" && e.event == "terminal-changed";
        return n;
    }

    ScratchDir dir;
    TerminalState state;
};

class WithCrm : public WithState {
protected:
    void SetUp() override {
        WithState::SetUp();
        setenv("MOLARIX_TEST_CA_FILE", crm.ca_file().c_str(), 1);
        state.api_url = crm.origin() + "/api.php";
    }
    void TearDown() override { unsetenv("MOLARIX_TEST_CA_FILE"); }

    fakes::FakeCrm crm;
};

}  // namespace molarix::terminal::testing
