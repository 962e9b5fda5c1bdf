# A ROM for the BIOS call hook, the cycle scale and the idle skip, compiled
# into C by kelvane-game and run through the compiled BIOS path. Its compiled
# functions are named by address like every ROM's, so they are made local to
# their object file: only the module record stays visible, and the ROM links
# into the same test program as the other test ROMs.
if(COMMAND kelvane_mips_rom AND TARGET kelvane-game AND TARGET test_core_unit)
  set(hlerom_dir ${CMAKE_CURRENT_LIST_DIR}/hlerom)
  set(hlerom_bin ${CMAKE_CURRENT_BINARY_DIR}/rtparts_hlerom.bin)
  set(hlerom_unit ${CMAKE_CURRENT_BINARY_DIR}/rtparts_hlerom_unit.c)
  set(hlerom_obj ${CMAKE_CURRENT_BINARY_DIR}/rtparts_hlerom_local.o)
  kelvane_mips_rom(rtparts_hlerom SOURCES ${hlerom_dir}/hlerom.S ${hlerom_dir}/kernel.c
                   CFLAGS -fno-jump-tables)
  add_custom_command(OUTPUT ${hlerom_unit}
    COMMAND kelvane-game --rom ${hlerom_bin} --seeds ${hlerom_dir}/seeds.txt
            --out ${hlerom_unit} --module rtparts_hlerom --image-id KVHLEROM
    DEPENDS kelvane-game rtparts_hlerom ${hlerom_bin} ${hlerom_dir}/seeds.txt
    COMMENT "Compiling the BIOS-hook ROM into C"
    VERBATIM)
  add_library(kelvane_rtparts_hlerom OBJECT ${hlerom_unit})
  target_link_libraries(kelvane_rtparts_hlerom PRIVATE kelvane_runtime)
  target_compile_options(kelvane_rtparts_hlerom PRIVATE -Wno-unused-parameter -Wno-unused-function)
  add_custom_command(OUTPUT ${hlerom_obj}
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbol=rtparts_hlerom_module
            $<TARGET_OBJECTS:kelvane_rtparts_hlerom> ${hlerom_obj}
    DEPENDS kelvane_rtparts_hlerom $<TARGET_OBJECTS:kelvane_rtparts_hlerom>
    COMMENT "Making the BIOS-hook ROM's functions local"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(rtparts_hlerom_local DEPENDS ${hlerom_obj})
  add_dependencies(test_core_unit rtparts_hlerom_local)
  target_link_libraries(test_core_unit PRIVATE ${hlerom_obj})
  target_compile_definitions(test_core_unit PRIVATE KELVANE_HLEROM_IMAGE="${hlerom_bin}")
endif()
