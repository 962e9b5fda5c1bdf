// Least form of the code-validity queries of the BIOS dispatcher: fixed
// answers that tests may change. The code-validity work replaces this file.
#include "compiled/service_trace.h"
#include "core/memory/code_query.h"

namespace {
struct Answers {
    int intact = 0;
    int interp = 0;
};
Answers g_answers;
}  // namespace

void mem_code_query_set_answers(int bios_code_intact, int needs_interp) {
    g_answers.intact = bios_code_intact;
    g_answers.interp = needs_interp;
}

extern "C" {
int mem_bios_code_intact(u32 physical) {
    SERVICE_NOTE("mem_bios_code_intact", 1, physical, 0, 0, 0, 0);
    return g_answers.intact;
}
int mem_needs_interp(u32 physical) {
    SERVICE_NOTE("mem_needs_interp", 1, physical, 0, 0, 0, 0);
    return g_answers.interp;
}
}
