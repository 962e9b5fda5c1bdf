// The overlay compiler backend as its users see it: the autocapture trigger
// starts runs and asks whether one is in progress, the frame step polls it.
// Every entry may be null; callers test each before calling it.
#pragma once

struct AutocompileBackendOps {
    const char* name;
    int (*configured)();  // 1 when a compile command is configured
    int (*start)();       // 1 when a run was started
    int (*busy)();        // 1 while a run is active
    void (*poll)();       // the per-frame step
};

// The backend's one table.
const AutocompileBackendOps* overlay_autocompile_backend();
