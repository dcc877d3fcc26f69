#pragma once

// The pool that runs task commands and their blocking work. Threads are made on demand up to a
// bound and leave after a while without work, so an idle program keeps none busy.

#include <functional>

namespace molarix::tasks {

void spawn(std::function<void()> work);

}  // namespace molarix::tasks
