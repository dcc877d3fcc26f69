#pragma once

#include <string>

#include "lib/context.h"
#include "lib/settings.h"
#include "microscope/state.h"
#include "terminal/state.h"
#include "xray/state.h"

namespace molarix {

// The shared state objects, registered once at start-up and reached by reference for the life
// of the process, with the build-time context and the CRM origin in force.
struct AppState {
    AppState(const AppContext& c, std::string origin) : context(c), crm_origin(std::move(origin)) {}

    const AppContext& context;
    std::string crm_origin;
    DesktopState desktop;
    microscope::StreamState stream;
    xray::XrayState xray;
    terminal::TerminalState terminal;
};

}  // namespace molarix
