// CD-ROM data delivery: a guest driver reads sectors at double speed with
// instant reads on, taking each sector's 512 words by DMA and acknowledging
// its INT1, as a loader does.
#include "bench/bench.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "media/cd_sector.h"
#include "media/cdrom.h"

namespace {

// Disc length in sectors, LBA 0 to 599. A read pass takes 599 of them, so it is paused before the
// last one.
constexpr u32 kSectors = 600;

// An empty path means the file could not be created, and the benchmark then ends without figures.
// Each sector is filled with the low byte of its LBA, so sector 257 holds 1s.
std::filesystem::path write_disc() {
    const auto path = std::filesystem::temp_directory_path() / "kelvane_bench_cdrom.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return {};
    std::vector<u8> user(kCdUserBytes);
    u8 raw[kCdRawSectorBytes];
    for (u32 lba = 0; lba < kSectors; ++lba) {
        std::fill(user.begin(), user.end(), static_cast<u8>(lba));
        cd_build_mode2_form1(raw, lba, user.data(), 0x08);
        std::fwrite(raw, 1, sizeof raw, f);
    }
    std::fclose(f);
    return path;
}

void port(u32 address, u8 value, u8 bank) {
    // The bank must be selected first, because it decides which register the address reaches. It
    // stays selected afterwards.
    cdrom_write_register(0x1F801800u, bank);
    cdrom_write_register(address, value);
}

// Advances the controller the way the scheduler does until IRQ 2 is raised.
void wait_irq() {
    while (!(irq_stat() & (1u << IRQ_CDROM))) {
        // Jumps straight to the next controller event. The lower bound of 1 keeps time moving when
        // an event is already due.
        const u32 step = std::clamp<u32>(cdrom_cycles_to_event(0xFFFFFFFFu), 1, 0x4000);
        guest_clock.cycles += step;
        cdrom_advance(step);
    }
}

// Takes the response: returns its interrupt code after acknowledging it.
int take() {
    cdrom_write_register(0x1F801800u, 1);
    const int code = static_cast<int>(cdrom_read_register(0x1F801803u) & 7);
    // Without clearing the latched IRQ bit, the next wait_irq would return at once on this same
    // interrupt.
    irq_set_stat(irq_stat() & ~(1u << IRQ_CDROM));
    port(0x1F801803u, 0x1F, 1);
    return code;
}

// Parameters go in before the command byte, since writing that byte issues the command. Only the
// first response is taken here; a command that answers twice needs another wait_irq and take.
void command(u8 c, std::initializer_list<u8> params) {
    cdrom_write_register(0x1F801800u, 0);
    for (u8 p : params) cdrom_write_register(0x1F801802u, p);
    cdrom_write_register(0x1F801801u, c);
    wait_irq();
    take();
}

}  // namespace

BENCHMARK_FN("cdrom/dma_sectors") {
    const auto disc = write_disc();
    if (disc.empty()) return;
    clock_reset_all();
    irq_reset();
    cdrom_reset_all();
    cdrom_init(disc.c_str());
    cdrom_set_speed_divisor(0);
    cdrom_latch_speed_divisor();
    // Setmode with bit 7 gives double speed; bit 5 clear selects 2048-byte sectors, which is 512
    // words.
    command(0x0E, {0x80});

    u64 sectors = 0, words = 0, checksum = 0, streaming_cycles = 0;
    const double start = bench::now_seconds();
    double elapsed = 0;
    // Time is checked only between passes, so a started pass is always finished and the total runs
    // somewhat over half a second.
    while (elapsed < 0.5) {
        command(0x02, {0x00, 0x02, 0x00});
        cdrom_write_register(0x1F801800u, 0);
        cdrom_write_register(0x1F801801u, 0x06);
        wait_irq();
        take();
        const u64 stream_start = guest_clock.cycles;
        for (u32 k = 0; k + 1 < kSectors; ++k) {
            wait_irq();
            port(0x1F801803u, 0x80, 0);
            // The count is read once per sector, but words counts only what was really
            // transferred, so a short transfer shows up in the words per sector figure.
            for (u32 n = cdrom_dma_word_count(); n > 0 && cdrom_dma_ready(); --n, ++words)
                checksum += cdrom_dma_read_word();
            take();
            ++sectors;
        }
        streaming_cycles += guest_clock.cycles - stream_start;
        command(0x09, {});
        // Pause answers twice. Left pending, the second interrupt would be mistaken for the reply
        // to the next pass's Setloc.
        wait_irq();
        take();
        elapsed = bench::now_seconds() - start;
    }
    bench::keep(checksum);
    // Guest time covers only the streaming loops, while the host figure divides by all elapsed
    // time, commands included.
    const double guest_seconds = static_cast<double>(streaming_cycles) / 33868800.0;
    bench::report("sectors delivered by DMA per host second", static_cast<double>(sectors) / elapsed, "sectors/s");
    bench::report("sectors delivered per guest second while streaming", static_cast<double>(sectors) / guest_seconds, "sectors/s");
    bench::report("words per sector", static_cast<double>(words) / static_cast<double>(sectors), "words");
    cdrom_reset_all();
    std::filesystem::remove(disc);
}
