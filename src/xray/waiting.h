#pragma once

// Shots whose queue files could not be written (a full, read-only or failing disk) wait in
// memory, and their images in the seen record, until a pass of the queue writes them: the image
// is still in the imaging software's folder, so nothing forces its loss.

#include <filesystem>
#include <string>
#include <system_error>

#include "xray/shot.h"
#include "xray/state.h"

namespace molarix::xray {

// Keeps the shot for the next pass; the journal names the reason, and a notification says that
// shots are waiting when the first one starts to.
void keep_waiting(XrayState& state, const std::filesystem::path& image, const std::string& clinic_id, Shot shot,
                  std::error_code error);

// Writes the queue files of the waiting shots; those written leave the list.
void queue_waiting(XrayState& state);

// Whether a shot waits for room on the disk; and whether the disk now has room for it.
bool waits_for_room(XrayState& state);
bool room_for_waiting(XrayState& state);

// The last moment before the process ends: when the seen record cannot be written, the images it
// would have kept are queued if that happens within a short wait, and the user is told which of
// them may be lost.
void before_exit(XrayState& state);

}  // namespace molarix::xray
