# A ROM image laid out like our BIOS's, built through the toolchain's ROM rule
# with a linker script of its own; rom_layout_test.cpp checks the offsets.
kelvane_mips_rom(guest_rom_layout
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reset.S ${CMAKE_CURRENT_LIST_DIR}/shell.S
          ${CMAKE_CURRENT_LIST_DIR}/kernel.c
  LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/rom_layout.ld)
