// A machine for compiled game code: the core back to power-on, a context
// bound to the bus, and the differential test program's EXE loaded the way
// the kernel leaves it. The program's game module is registered only while a
// test asks for it (a global environment takes it away before the first test).
#pragma once

#include "compiled/game_module.h"
#include "core/memory/exe_loader.h"
#include "kelvane/abi.h"

#include <gtest/gtest.h>

#include <vector>

// The tables the linked game module registered at start-up.
const GameModuleTables* linked_game_module();

// What one run of the program ends with.
struct GameRunResult {
    bool returned = false;
    u64 cycles = 0;
    u64 interpreted = 0;  // instructions the interpreter ran
    std::vector<u8> ram;  // the first 2 MiB
    CpuContext ctx{};
};

class GameMachine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Power-on state; the context bound to the bus with the GTE usable.
    void reset();
    // Loads the program; with `compiled` the game's text is registered as the
    // reference image and the entry point as the game's entry, so the game
    // module's entries are valid once the game is entered.
    void load(bool compiled);
    // Dispatches from the entry point until the program returns.
    GameRunResult run();
    // reset + load + run.
    GameRunResult run_program(bool compiled);

    PsxExeImage image;
    std::vector<u8> text;  // the reference copy of the game's text
    CpuContext ctx{};
};
