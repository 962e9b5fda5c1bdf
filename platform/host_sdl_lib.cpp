// SDL2 opened on first use (see host_sdl_lib.h).
#include "platform/host_sdl_lib.h"

#include "platform/dynlib.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void sdl_unavailable(const std::string& what) {
    std::fprintf(stderr, "kelvane: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

DynlibHandle* sdl_library() {
    // Opened once, by whichever thread asks first, and kept until the
    // process ends (SDL's threads and atexit work may still run then).
    static DynlibHandle* const handle = [] {
        std::string error;
        DynlibHandle* h = dynlib_open(HOST_SDL_LIBRARY, &error);
        if (!h) sdl_unavailable(std::string("cannot load ") + HOST_SDL_LIBRARY + ": " + error);
        return h;
    }();
    return handle;
}

}  // namespace

void* host_sdl_symbol(const char* name) {
    void* fn = dynlib_symbol(sdl_library(), name);
    if (!fn) sdl_unavailable(std::string(HOST_SDL_LIBRARY) + " lacks " + name);
    return fn;
}
