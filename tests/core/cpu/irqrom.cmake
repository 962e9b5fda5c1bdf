# A small ROM that counts interrupts, compiled into C by kelvane-game and run
# through the compiled BIOS path by the run-loop tests.
if(COMMAND kelvane_mips_rom AND TARGET kelvane-game AND TARGET test_core_unit)
  set(irqrom_dir ${CMAKE_CURRENT_LIST_DIR}/irqrom)
  set(irqrom_bin ${CMAKE_CURRENT_BINARY_DIR}/runloop_irqrom.bin)
  set(irqrom_unit ${CMAKE_CURRENT_BINARY_DIR}/runloop_irqrom_unit.c)
  kelvane_mips_rom(runloop_irqrom SOURCES ${irqrom_dir}/irqrom.S)
  add_custom_command(OUTPUT ${irqrom_unit}
    COMMAND kelvane-game --rom ${irqrom_bin} --seeds ${irqrom_dir}/seeds.txt
            --out ${irqrom_unit} --module runloop_irqrom --image-id KVIRQROM
    DEPENDS kelvane-game runloop_irqrom ${irqrom_bin} ${irqrom_dir}/seeds.txt
    COMMENT "Compiling the interrupt-count ROM into C"
    VERBATIM)
  add_library(kelvane_runloop_irqrom STATIC ${irqrom_unit})
  target_link_libraries(kelvane_runloop_irqrom PUBLIC kelvane_runtime)
  target_compile_options(kelvane_runloop_irqrom PRIVATE -Wno-unused-parameter -Wno-unused-function)
  target_link_libraries(test_core_unit PRIVATE kelvane_runloop_irqrom)
  target_compile_definitions(test_core_unit PRIVATE KELVANE_IRQROM_IMAGE="${irqrom_bin}")
endif()
