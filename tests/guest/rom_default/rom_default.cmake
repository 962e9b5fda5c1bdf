# A ROM image built with the toolchain's default ROM layout (guest/rt/rom.ld);
# rom_layout_test.cpp checks it.
kelvane_mips_rom(guest_rom_default
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reset.S ${CMAKE_CURRENT_LIST_DIR}/main.c)
