// The loader around the warm-load thread and publication, for their
// ThreadSanitizer program. The thread and the publisher's prepare touch only
// the warm file's own state (its atomics, handles and root lock) and the
// paths copied into their jobs; everything stubbed here runs on the
// emulation thread alone, as the loader's own code does. The loader's
// tables are the real record; a module load records the path and holds the
// image it is handed (or maps one), as the loader does.
#include "modules/overlay/overlay_state.h"

#include "compiled/runtime_cells.h"

#include "platform/dynlib.h"
#include "shell/netplay/netplay.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace overlay_detail {

Loader* L = nullptr;

Loader& loader() {
    if (!L) L = new Loader{};
    return *L;
}

bool path_loaded(const char* path) {
    const Loader& l = loader();
    for (int i = 0; i < l.loaded_count; ++i)
        if (std::strcmp(l.loaded[i], path) == 0) return true;
    return false;
}

}  // namespace overlay_detail

using overlay_detail::loader;

bool overlay_initialised() { return overlay_detail::L && loader().initialised.load(std::memory_order_acquire); }
bool overlay_get_load_freeze() { return overlay_detail::L && loader().set.load_freeze; }
int overlay_candidate_count() { return loader().cand_count; }
int netplay_resimulating() { return 0; }
// The dispatcher's rare cell, which the environment cache's reset marks.
DispatchRare dispatch_rare{};

void overlay_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(loader().message, sizeof loader().message, format, args);
    va_end(args);
}

// "RRRRRRRR_NNNNNNNN.so", eight hexadecimal digits each.
bool overlay_dll_name_parse(const char* name, u32* region_base, u32* name_word) {
    unsigned region = 0, word = 0;
    char tail[8] = {};
    if (!name || std::strlen(name) != 20 || std::sscanf(name, "%8x_%8x%4s", &region, &word, tail) != 3 ||
        std::strcmp(tail, ".so") != 0)
        return false;
    *region_base = region;
    *name_word = word;
    return true;
}

int overlay_module_load(const char* path, DynlibHandle* handle) {
    overlay_detail::Loader& l = loader();
    if (overlay_detail::path_loaded(path) || l.loaded_count >= OVERLAY_MAX_LOADED) {
        if (handle) dynlib_close(handle);
        return -1;
    }
    if (!handle) handle = dynlib_open(path, nullptr);
    if (!handle) return 0;
    std::snprintf(l.loaded[l.loaded_count], sizeof l.loaded[0], "%s", path);
    l.handles[l.loaded_count++] = handle;
    return 1;
}
