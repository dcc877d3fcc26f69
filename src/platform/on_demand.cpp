/*
 * Opens the library once, whichever thread asks first, then looks up symbols in it; a failed open
 * is remembered and not tried again.
 */
#include "platform/on_demand.h"

#include <dlfcn.h>

#include "platform/log.h"

namespace molarix {

void* OnDemandLibrary::symbol(const char* name) {
    std::call_once(opened_, [this] {
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) log::error("cannot open {}: {}", soname_, dlerror());
    });
    if (!handle_) return nullptr;
    void* found = dlsym(handle_, name);
    if (!found) log::error("{} has no {}", soname_, name);
    return found;
}

}  // namespace molarix
