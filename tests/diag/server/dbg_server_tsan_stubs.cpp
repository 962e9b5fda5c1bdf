// The machine around the debug server as its thread test sees it when built
// alone under ThreadSanitizer (scripts/tsan.sh): the server, its IO thread,
// the pump and the phase sampler are the real ones; the command table holds
// only "frame", the machine reads as idle.
#include "compiled/runtime_cells.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/interp/lockstep.h"
#include "diag/server/dbg_arming.h"
#include "diag/commands/dbg_commands.h"
#include "diag/server/dbg_server.h"

#include <cstring>

int cpu_exec_phase = 0;
bool cpu_in_exception() { return false; }
extern "C" {
u32 current_func = 0;
}
void dbg_arm_from_environment() {}
void dbg_rings_allocate() {}
void lockstep_suppress_enter() {}
void lockstep_suppress_leave() {}

namespace {
void frame_command(int id, const char*) { dbg_reply("{\"id\":%d,\"ok\":true,\"frame\":0}", id); }
const DebugCommand kFrame{"frame", frame_command};
}  // namespace

const DebugCommand* dbg_command_find(const char* name) {
    return std::strcmp(name, "frame") == 0 || std::strcmp(name, "ping") == 0 ? &kFrame : nullptr;
}
