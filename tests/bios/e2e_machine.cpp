/*
 * Runs the machine to completion, then collects the guest's TTY text and a RAM hash from the
 * global memory state the run leaves behind.
 */
#include "e2e_machine.h"

#include "core/memory/bus.h"
#include "core/memory/tty.h"

#include <vector>

RunnerConfig e2e_config(const std::string& exe, u32 frames) {
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.exe = exe;
    c.frames = frames;
    return c;
}

BiosRun bios_run(const RunnerConfig& config) {
    BiosRun run;
    run.result = runner_run(config);
    std::vector<u8> text(65536);
    const u64 n = mem_tty_history(text.data(), text.size(), nullptr);
    for (u64 i = 0; i < n; ++i)
        if (text[i] != '\r') run.tty.push_back(static_cast<char>(text[i]));
    // 64-bit FNV-1a: each byte is XORed in before the multiply, and the unsigned product wraps
    // modulo 2^64.
    u64 h = 0xCBF29CE484222325ull;
    const u8* ram = mem_ram_base();
    for (u32 i = 0; i < mem_ram_size(); ++i) h = (h ^ ram[i]) * 0x100000001B3ull;
    run.ram_hash = h;
    return run;
}
