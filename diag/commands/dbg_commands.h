// The debug command table (diag/commands/): 356 names in a fixed order, each
// with the handler the pump calls on the emulation thread.
#pragma once

using DbgCommandHandler = void (*)(int id, const char* line);

struct DebugCommand {
    const char* name;
    DbgCommandHandler handler;  // null: not built yet ("unknown command")
};

inline constexpr int DBG_COMMAND_COUNT = 356;
// The rows, then one row with a null name.
extern const DebugCommand dbg_command_table[DBG_COMMAND_COUNT + 1];
// The first row named exactly name; null when none.
const DebugCommand* dbg_command_find(const char* name);
