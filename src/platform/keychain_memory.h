#pragma once

// Controls of the in-memory keychain that unit tests link instead of the system's store.

#include <chrono>
#include <string_view>

namespace molarix::keychain_memory {

void reset();
// A locked keyring: every operation fails.
void set_locked(bool locked);
// Writes fail (reads and deletes still work).
void set_read_only(bool read_only);
// Writes fail as timed out, and each is carried out at the next call, as a keyring that did not
// answer in time may still do once it runs again.
void set_writes_late(bool late);
// Every read waits this long first, to widen the window of races in tests.
void set_read_delay(std::chrono::milliseconds delay);
// Adds an item beside any with the same service and account, as two keyrings may hold.
void plant(std::string_view service, std::string_view account, std::string_view data);
// How many writes succeeded since the last reset.
int writes();

}  // namespace molarix::keychain_memory
