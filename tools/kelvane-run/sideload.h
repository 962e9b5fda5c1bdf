// Side-loading a PS-X EXE: once the kernel is up, at the shell entry, the
// payload is copied into RAM and the kernel's side-load record is filled in;
// the BIOS's boot code then starts the program in place of the disc boot.
#pragma once

#include "core/memory/exe_loader.h"
#include "kelvane/types.h"

// Guest address of the record (our BIOS's K_SIDELOAD) and its fields.
constexpr u32 SIDELOAD_RECORD = 0x80000158u;
constexpr u32 SIDELOAD_MAGIC = 0x4558452Bu;  // "+EXE"
constexpr u32 SIDELOAD_DEFAULT_SP = 0x801FFFF0u;
constexpr u32 SHELL_ENTRY_PHYS = 0x30000u;

// Arms the side-load of an image already validated (payload and BSS inside
// RAM); it happens when the dispatcher first reaches the shell entry.
void sideload_arm(const PsxExeImage& image);
void sideload_disarm();
// The program was copied and the record written.
bool sideload_done();

// The payload and the BSS lie inside guest RAM.
bool sideload_fits(const PsxExeImage& image);
// Writes the image's payload, its cleared BSS and the record into guest RAM
// now. False when the payload or the BSS does not lie inside RAM.
bool sideload_place(const PsxExeImage& image);
