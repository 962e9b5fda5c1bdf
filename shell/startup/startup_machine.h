// The machine steps of the start-up, shared by the program and the headless
// runner: the clock and scheduler reset before a BIOS is activated, the
// device reset, the video standard from the disc, the guest CPU context and
// its publication.
#pragma once

#include "kelvane/abi.h"

#include <filesystem>
#include <string>

// Guest clock, scheduler, threads, compiled-code cells, the frame counter and
// the TTY back to power-on, before a BIOS is activated.
void shell_reset_guest_clock();

// DMA, the MDEC, the root counters, the interrupt controller and the SIO
// port, in that order; the conservative-stepping switch is read. The SPU is
// reset after the controller ports are configured.
void shell_reset_devices();

// Resolves the chosen disc as a mount (a sheet beside a chosen image, a data
// file for an unusable sheet), writes the resolution's message and any
// warning about files cut short, and opens the result in the drive (an empty
// choice leaves the drive empty). False when a chosen disc is not in the
// drive afterwards; *mounted names the file tried, *reason says why when the
// image could not be opened, and *warning (may be null) gets the image's
// first warning, or "" when it has none.
bool shell_mount_disc(const std::filesystem::path& chosen, std::filesystem::path* mounted, std::string* reason,
                      std::string* warning = nullptr);

// The disc's region picks the drive's region answer and the video standard;
// no disc or another region is NTSC. Writes the region line when the probe
// found a serial.
void shell_set_video_standard(const std::filesystem::path& disc);

// A zeroed context with no pending load, the instruction cache initialised,
// the memory bus's six callbacks and the pc at the reset vector.
void shell_create_cpu_context(CpuContext* ctx);
// The context's SR to the memory bus, its Cause to the interrupt controller
// and the context to the diagnostics; null withdraws all three.
void shell_publish_cpu_context(CpuContext* ctx);
