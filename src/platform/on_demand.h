#pragma once

// A shared library opened at its first use rather than at launch. Each library the program is
// linked against is loaded and relocated before the first window can start; one needed only for
// later work (HTTP, the keychain, a device's database) costs the start nothing when it waits.

#include <mutex>

namespace molarix {

class OnDemandLibrary {
public:
    explicit OnDemandLibrary(const char* soname) : soname_(soname) {}

    // The library's function of that name and type; null, with an error line in the log, when the
    // library cannot be opened or lacks it.
    template <typename F>
    F* function(const char* name) {
        return reinterpret_cast<F*>(symbol(name));
    }

private:
    void* symbol(const char* name);
    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
};

}  // namespace molarix
