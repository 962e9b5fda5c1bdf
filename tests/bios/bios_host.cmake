# The BIOS's pure logic (events, threads, heaps, printf formatting, SYSTEM.CNF,
# the C library functions, the memory-card file system, ISO 9660 lookup) built
# for the host: kernel structures then live in a RAM image the tests own
# (k_host_ram). The console-only files (hardware access, assembly) stay out.
set(bios_host_sources events.c threads.c heap.c printf.c sysconf.c string.c cardfs.c iso.c)
list(TRANSFORM bios_host_sources PREPEND ${CMAKE_SOURCE_DIR}/bios/)
target_sources(test_bios_unit PRIVATE ${bios_host_sources})
set_source_files_properties(${bios_host_sources} PROPERTIES
  COMPILE_DEFINITIONS K_HOST
  COMPILE_OPTIONS "-fno-builtin;-Wall;-Wextra")
target_include_directories(test_bios_unit PRIVATE ${CMAKE_SOURCE_DIR}/bios)
# The layout tests read the ROM image and the seed file of the compiled module.
add_dependencies(test_bios_unit openbios kelvane_openbios_unit)
