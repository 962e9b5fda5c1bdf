// The program's freeze watchdog on a guest that has finished its work and
// idles in the kernel's wait for the vertical blank: the overlays sample,
// headless, where frames run as fast as the host allows.
#include "tests/json_lite.h"
#include "tests/shell/kelvane_child.h"

namespace freeze_watchdog_e2e_test {
namespace {

namespace stdfs = std::filesystem;

using FreezeWatchdog = kelvane_child::KelvaneFolder;
using kelvane_child::read_file;

// The watchdog's records in its heartbeat file, 0 while there is none.
size_t heartbeat_records(const stdfs::path& file) {
    json_lite::Value heartbeat;
    if (!json_lite::parse(read_file(file), &heartbeat)) return 0;
    return heartbeat["ring"].items.size();
}

// A verdict compares records 19 ticks apart. The sample is done within its
// first frames, so 30 records (3 s) give the watchdog ten windows of nothing
// but idling to judge, each of which used to end in a spin-freeze dump.
TEST_F(FreezeWatchdog, AGuestIdlingInTheKernelsWaitIsNoFreeze) {
    stdfs::copy_file(OVERLAYS_DISC, root_ / "overlays.cue");
    stdfs::copy_file(stdfs::path(OVERLAYS_DISC).replace_extension(".bin"), root_ / "overlays.bin");
    std::string text;
    const int status = run_until_done(
        {"--headless", "--disc", "overlays.cue"},
        [&](const std::string& out) {
            return out.find("tty: overlays: done") != std::string::npos &&
                   heartbeat_records(root_ / "psx_freeze_heartbeat.json") >= 30;
        },
        60, &text);
    EXPECT_EQ(status, 0) << text;
    ASSERT_NE(text.find("tty: overlays: done"), std::string::npos) << text;
    EXPECT_EQ(text.find("kelvane: freeze dump"), std::string::npos) << text;
    for (const auto& entry : stdfs::directory_iterator(root_))
        EXPECT_FALSE(entry.path().filename().string().starts_with("psx_freeze_dump_")) << entry.path();
    json_lite::Value heartbeat;
    ASSERT_TRUE(json_lite::parse(read_file(root_ / "psx_freeze_heartbeat.json"), &heartbeat));
    EXPECT_EQ(heartbeat["automatic_freeze_dumps"].integer(), 0);
}

}  // namespace
}  // namespace freeze_watchdog_e2e_test
