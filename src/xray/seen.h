#pragma once

// The durable list of images the watcher has seen but whose shots are not queued yet. A path
// goes in when its first change is seen and out once its shot is queued or its failure is in the
// journal, for every thread that reads it; what is left at the next start is taken up once more,
// and given up with a journal entry at the start after that.
//
// Changes are made in memory and written out by a thread of the record's own, a whole batch at a
// time, so that a burst of new files costs the watcher nothing; the steps that settle an image
// wait until the file holds them.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "xray/state.h"

namespace molarix::xray {

std::filesystem::path seen_file(const XrayState& state);

// A change to the image was seen.
void remember_seen(XrayState& state, const std::filesystem::path& image);
// An image thread of this process has taken the image up.
void mark_seen_busy(XrayState& state, const std::filesystem::path& image);
// The queue file that the image's shot is about to be written to: a replay finds it there.
void note_seen_queue_file(XrayState& state, const std::filesystem::path& image, const std::string& queue_name);
// One image thread is done with it: its shot queued, or its failure journalled.
void settle_seen(XrayState& state, const std::filesystem::path& image);
// Reported but no image file (any more): nothing of it to take up.
void drop_seen(XrayState& state, const std::filesystem::path& image);
// Its shot could not be queued and waits: in memory when `held`, else only here, for the next
// start. Not counted as a try: the image was read to its end.
void seen_waits(XrayState& state, const std::filesystem::path& image, bool held);

// Waits (a few seconds at the most) until the file holds every change made so far.
void flush_seen(XrayState& state);
// Whether the last write of the file failed.
bool seen_unwritten(XrayState& state);
// Waits up to `bound` until every image seen is queued or given up; those left.
std::vector<std::filesystem::path> wait_seen_settled(XrayState& state, std::chrono::milliseconds bound);

struct Leftovers {
    std::vector<std::filesystem::path> again;    // to take up once more
    std::vector<std::filesystem::path> given_up;  // taken up after the last start already
};
// The images left over that no thread of this process handles; those whose shots are in the
// queue already leave the list.
Leftovers take_leftover_seen(XrayState& state);

}  // namespace molarix::xray
