# The runner's command-line reader joins the tools' unit tests.
if(TARGET test_tools_unit)
  target_link_libraries(test_tools_unit PRIVATE kelvane_run_lib)
endif()

# cdovl: a program compiled in game form that loads overlays by CD-ROM DMA
# over its own compiled code and over the compiled kernel. Its game module
# joins the tools' end-to-end tests (no other module is linked there); its
# disc carries the two overlays, assembled and cut out as raw sectors.
if(TARGET test_tools_e2e)
  include(${CMAKE_SOURCE_DIR}/cmake/GameModule.cmake)
  set(cdovl_src ${CMAKE_CURRENT_LIST_DIR}/guest)
  set(cdovl_lib ${CMAKE_SOURCE_DIR}/guest/lib)
  set(cdovl_dir ${CMAKE_CURRENT_BINARY_DIR}/cdovl)
  kelvane_mips_exe(cdovl_exe SOURCES ${cdovl_src}/cdovl.c ${cdovl_src}/cdovl_asm.S ${cdovl_lib}/kernel.S
                   ${cdovl_lib}/cd.c INCLUDES ${cdovl_src} ${cdovl_lib})
  kelvane_game_module(cdovl_game EXE_TARGET cdovl_exe)
  get_target_property(cdovl_exe_file cdovl_exe KELVANE_IMAGE)
  file(MAKE_DIRECTORY ${cdovl_dir}/root)
  file(WRITE ${cdovl_dir}/disc.txt "volume CDOVL\nroot root\n")
  add_custom_command(
    OUTPUT ${cdovl_dir}/cdovl.cue ${cdovl_dir}/cdovl.bin
    COMMAND ${KELVANE_MIPS_CC} ${KELVANE_MIPS_CFLAGS} -c ${cdovl_src}/overlays.S -o ${cdovl_dir}/overlays.o
    COMMAND ${KELVANE_MIPS_OBJCOPY} -O binary -j .game_ovl ${cdovl_dir}/overlays.o ${cdovl_dir}/root/GAME.OVL
    COMMAND ${KELVANE_MIPS_OBJCOPY} -O binary -j .kern_ovl ${cdovl_dir}/overlays.o ${cdovl_dir}/root/KERN.OVL
    COMMAND mkdisc ${cdovl_dir}/disc.txt ${cdovl_dir}/cdovl
    DEPENDS mkdisc ${cdovl_src}/overlays.S
    COMMENT "Building cdovl's disc"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(cdovl_disc DEPENDS ${cdovl_dir}/cdovl.cue)
  add_dependencies(test_tools_e2e cdovl_disc cdovl_exe openbios)
  target_link_libraries(test_tools_e2e PRIVATE kelvane_run_lib cdovl_game)
  target_include_directories(test_tools_e2e PRIVATE ${cdovl_src})
  target_compile_definitions(test_tools_e2e PRIVATE CDOVL_EXE="${cdovl_exe_file}"
    CDOVL_DISC="${cdovl_dir}/cdovl.cue")
endif()
# The overlays sample with its disc and its gcc and tcc module cache trees.
if(TARGET test_tools_e2e)
  foreach(key EXE DISC CACHE_GCC CACHE_TCC GAME_ID IMAGE_A IMAGE_B)
    get_property(overlays_${key} GLOBAL PROPERTY KELVANE_OVERLAYS_${key})
  endforeach()
  add_dependencies(test_tools_e2e overlays_sample_disc overlay_toolchain)
  target_compile_definitions(test_tools_e2e PRIVATE OVERLAYS_EXE="${overlays_EXE}" OVERLAYS_DISC="${overlays_DISC}"
    OVERLAYS_CACHE_GCC="${overlays_CACHE_GCC}" OVERLAYS_CACHE_TCC="${overlays_CACHE_TCC}"
    OVERLAYS_GAME_ID="${overlays_GAME_ID}" OVERLAYS_IMAGE_A="${overlays_IMAGE_A}"
    OVERLAYS_IMAGE_B="${overlays_IMAGE_B}")
endif()
# The lockstep oracle runs the program on the demo disc, and so does the BIOS
# module build (with the overlay toolchain and the built-in layout's seeds).
foreach(kind e2e slow)
  if(TARGET test_tools_${kind})
    get_property(demo_disc GLOBAL PROPERTY KELVANE_DEMO_DISC)
    add_dependencies(test_tools_${kind} kelvane-run demo_disc overlay_toolchain bios_layout_seeds openbios)
    target_compile_definitions(test_tools_${kind} PRIVATE KELVANE_RUN_PROGRAM="$<TARGET_FILE:kelvane-run>"
      DEMO_DISC_CUE="${demo_disc}")
  endif()
endforeach()
# The overlays sample compiled while it runs, with gcc (slow): the runner in
# process, with the program's game module.
if(TARGET test_tools_slow)
  foreach(key EXE DISC GAME_ID)
    get_property(overlays_${key} GLOBAL PROPERTY KELVANE_OVERLAYS_${key})
  endforeach()
  add_dependencies(test_tools_slow overlays_sample_disc overlay_toolchain)
  target_link_libraries(test_tools_slow PRIVATE kelvane_run_lib demo_game)
  target_compile_definitions(test_tools_slow PRIVATE OVERLAYS_EXE="${overlays_EXE}" OVERLAYS_DISC="${overlays_DISC}"
    OVERLAYS_GAME_ID="${overlays_GAME_ID}")
endif()
# kelvane-run --shell on the test's display: the program's start-up beside
# the demo folder, a whole-program run as well.
if(TARGET test_tools_gl)
  add_dependencies(test_tools_gl kelvane-run demo_folder openbios)
  target_compile_definitions(test_tools_gl PRIVATE KELVANE_RUN_PROGRAM="$<TARGET_FILE:kelvane-run>")
  set_tests_properties(test_tools_gl PROPERTIES LABELS "gl;e2e")
endif()
