#pragma once

namespace molarix::microscope {

// Shared state of the microscope station; filled in as the station is built.
struct StreamState {
    bool is_running() const { return false; }
};

// Stops a running stream gracefully, killing ffmpeg after a bound; blocks up to about 6 s.
void stop_stream(StreamState& state);

}  // namespace molarix::microscope
