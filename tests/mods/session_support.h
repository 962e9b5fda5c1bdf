// A started mod session over a scratch mods folder for the session tests,
// reset (record, counters, the RAM it wrote) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest_support.h"
#include "mods/mod_disc.h"
#include "mods/session/session_state.h"

namespace modtest {

class ModSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Installs the plan as the active one (no disc checks apply to it).
    void install(const KelvaneV4::ModPlan& plan);
    KelvaneV4::ModSessionState& session() { return KelvaneV4::mod_session_state(); }
    std::filesystem::path root() const { return scratch_.dir() / "mods"; }

    ModScratch scratch_;
};

// A session whose active plan carries test plug-ins. The ids a test names
// with own() leave the registry, and everything the plug-in operations set
// (host services, RAM size request, output lines, shell load values, PGXP
// policy) is put back when the test ends.
class ModPluginTest : public ModSessionTest {
protected:
    void TearDown() override;
    void own(const std::string& id) { owned_.push_back(id); }
    // Installs the plan and runs the plug-in activation.
    void activate(const KelvaneV4::ModPlan& plan);

    std::vector<std::string> owned_;
};

// A plan plug-in of package "pkg", feature "f" unless named.
KelvaneV4::ModPlanPlugin plan_plugin(const std::string& id, const std::string& package = "pkg",
                                     const std::string& feature = "f");
// A CPU context whose memory callbacks are the bus's.
CpuContext bus_context();

// A valid plan with the id "plan-id" and nothing in it.
KelvaneV4::ModPlan empty_plan();
KelvaneV4::ModPlanWrite ram_write(u32 address, std::vector<u8> expected, std::vector<u8> replacement);
// A write or overlay into a disc view.
KelvaneV4::ModPlanWrite disc_write(KelvaneV4::ModPatchTarget view, u64 address, std::vector<u8> expected,
                                   std::vector<u8> replacement);
KelvaneV4::ModPlanOverlay disc_overlay(KelvaneV4::ModPatchTarget view, u64 offset, std::vector<u8> payload,
                                       std::string expected_sha256 = "");
// SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_text(const std::vector<u8>& bytes);
std::string sha256_text(const std::string& bytes);
std::vector<u8> file_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);

// The disc fixtures of the disc tests (CUE/BIN, ISO, Mode 1, CHD).
inline std::filesystem::path disc_fixture(const std::string& name) {
    return std::filesystem::absolute(KELVANE_DISC_FIXTURES) / name;
}

}  // namespace modtest
