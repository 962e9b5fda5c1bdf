/*
 * Starts a mod session for each test and afterwards puts the process-wide state back, so tests in
 * one program don't affect each other. The plug-in fixture builds on the session fixture: it
 * installs a plan, activates its plug-ins, and undoes its own changes around the base cleanup. The
 * free functions build small plans, writes and overlays in memory, and compute digests and read
 * files for the tests.
 */
#include "session_support.h"

#include <fstream>
#include <iterator>

#include "core/hash/hash.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "core/pgxp/pgxp.h"
#include "mods/mod_presentation.h"
#include "mods/plugin_api.h"
#include "shell/shell_service.h"

namespace fs = std::filesystem;
using namespace KelvaneV4;

namespace modtest {

void ModSessionTest::SetUp() {
    std::string error;
    ASSERT_TRUE(mod_session_start(root().c_str(), "SLES-15001", 0x80010000u, "", &error)) << error;
}

// The session record is emptied first, so the hook count is updated against a session with nothing
// in it. Only the first 0x20000 bytes (128 KiB) of RAM are zeroed; a test writing higher must
// clean up itself.
void ModSessionTest::TearDown() {
    mod_session_state() = ModSessionState{};
    mod_entry_hook_count_update();
    mod_counters_reset();
    std::fill(mem_ram_base(), mem_ram_base() + 0x20000, 0);
    mem_code_tracking_reset();
}

// The override replaces the base method, so it has to call it explicitly. The 8 MB mode is cleared
// before the RAM size is applied, since the size would otherwise be applied with the mode still
// set.
void ModPluginTest::TearDown() {
    for (const std::string& id : owned_) mod_plugin_unregister(id);
    ModSessionTest::TearDown();
    host_services_reset();
    mem_clear_8mb_mode();
    mem_apply_ram_size();
    mod_output_lines_reset();
    shell_reset_mod_load_values();
    pgxp_clear_mod_policy();
}

void ModPluginTest::activate(const ModPlan& plan) {
    install(plan);
    mod_plugins_activate();
}

ModPlanPlugin plan_plugin(const std::string& id, const std::string& package, const std::string& feature) {
    ModPlanPlugin p;
    p.plugin_id = id;
    p.package_id = package;
    p.feature_id = feature;
    return p;
}

CpuContext bus_context() {
    CpuContext ctx{};
    // The callbacks are matched by position: read then write, for 32, 16 and 8 bits.
    ctx.mem = CpuMemoryOps{mem_read32, mem_write32, mem_read16, mem_write16, mem_read8, mem_write8};
    return ctx;
}

void ModSessionTest::install(const ModPlan& plan) {
    std::string error;
    ASSERT_TRUE(mod_prepare_media(plan, false, false, &error)) << error;
}

ModPlan empty_plan() {
    ModPlan plan;
    plan.valid = true;
    plan.id = "plan-id";
    return plan;
}

ModPlanWrite ram_write(u32 address, std::vector<u8> expected, std::vector<u8> replacement) {
    ModPlanWrite w;
    w.address = address;
    w.expected = std::move(expected);
    w.replacement = std::move(replacement);
    return w;
}

ModPlanWrite disc_write(ModPatchTarget view, u64 address, std::vector<u8> expected, std::vector<u8> replacement) {
    // ram_write takes a 32-bit address, so it gets 0 and the 64-bit one is stored afterwards.
    // Passed through it, 0x100000010 would be cut to 0x10.
    ModPlanWrite w = ram_write(0, std::move(expected), std::move(replacement));
    w.target = view;
    w.address = address;
    return w;
}

ModPlanOverlay disc_overlay(ModPatchTarget view, u64 offset, std::vector<u8> payload, std::string expected_sha256) {
    ModPlanOverlay o;
    o.target = view;
    o.offset = offset;
    o.payload = std::move(payload);
    o.expected_sha256 = std::move(expected_sha256);
    o.package_id = "pkg";
    o.feature_id = "over";
    return o;
}

std::string sha256_text(const std::vector<u8>& bytes) {
    u8 digest[SHA256_DIGEST_SIZE];
    sha256(bytes.data(), bytes.size(), digest);
    char hex[SHA256_HEX_SIZE];
    sha256_to_hex(digest, hex);
    return hex;
}

std::string sha256_text(const std::string& bytes) { return sha256_text(std::vector<u8>(bytes.begin(), bytes.end())); }

// A file that can't be opened yields an empty vector, not an error, so callers that need the
// contents must check for that.
std::vector<u8> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& path) {
    const std::vector<u8> bytes = file_bytes(path);
    return {bytes.begin(), bytes.end()};
}


}  // namespace modtest
