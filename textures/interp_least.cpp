// Least form of the translation's dispatch hook: no translation is loaded.
// The translation work replaces this file.
#include "textures/xlate_dispatch.h"

void xlate_on_dispatch(CpuContext*, u32) {}
