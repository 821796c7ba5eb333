/*
 * Loads each listed library once per process and fills its symbols' slots; the first failure is
 * kept in error_, so every later call to load reports that same error, and load_or_abort turns it
 * into a message and the end of the process.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace zel::platform {

Status LazyLibraries::load() {
    // Concurrent callers wait here until the first call's loading has finished.
    std::call_once(once_, [this] {
        for (const LazyLibraryPart& part : parts_) {
            // Local: nothing loaded later resolves its own symbols against these.
            void* handle = ::dlopen(part.soname, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = ::dlerror();
                error_ = why != nullptr ? std::string(why)
                                        : fmt::format("{}: cannot be loaded", part.soname);
                // A failure ends the loading: later parts stay unloaded, while slots filled
                // earlier keep their addresses.
                return;
            }
            for (const LazySymbol& symbol : part.symbols) {
                void* address = ::dlsym(handle, symbol.name);
                if (address == nullptr) {
                    error_ = fmt::format("{}: no symbol {}", part.soname, symbol.name);
                    return;
                }
                *symbol.slot = address;
            }
        }
    });
    if (error_) {
        return fail(*error_);
    }
    return {};
}

void LazyLibraries::load_or_abort() {
    if (auto loaded = load(); !loaded) {
        std::fprintf(stderr, "ERROR: Cannot load a library: %s\n", loaded.error().c_str());
        std::abort();
    }
}

}  // namespace zel::platform
