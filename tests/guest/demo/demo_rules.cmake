# The demo's asset encoders join the guest unit tests; the disc check runs
# disc_probe on the disc the build made, and the demo runs boot the disc
# through kelvane-run's machine with the built BIOS image.
target_link_libraries(test_guest_unit PRIVATE demo_asset_codecs)
if(TARGET test_guest_e2e)
  get_property(demo_disc GLOBAL PROPERTY KELVANE_DEMO_DISC)
  add_dependencies(test_guest_e2e demo_disc disc_probe openbios kelvane demo_folder)
  target_link_libraries(test_guest_e2e PRIVATE kelvane_run_lib demo_game)
  get_target_property(demo_exe_file demo_exe KELVANE_IMAGE)
  # coverdemo: another program linked where the demo is and padded past the
  # demo's code, side-loaded in the demo's place.
  include(${CMAKE_SOURCE_DIR}/guest/lib/sources.cmake)
  set(coverdemo_rgb 0x00406080)
  kelvane_mips_exe(coverdemo_exe SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest/coverdemo.c ${KELVANE_GUEST_LIB_PATHS}
                   INCLUDES ${KELVANE_GUEST_LIB_DIR} DEFINES COVERDEMO_RGB=${coverdemo_rgb})
  get_target_property(coverdemo_exe_file coverdemo_exe KELVANE_IMAGE)
  add_dependencies(test_guest_e2e coverdemo_exe)
  target_compile_definitions(test_guest_e2e PRIVATE DEMO_DISC_CUE="${demo_disc}"
    DEMO_EXE="${demo_exe_file}" DISC_PROBE_TOOL="$<TARGET_FILE:disc_probe>"
    COVERDEMO_EXE="${coverdemo_exe_file}" COVERDEMO_RGB=${coverdemo_rgb}
    KELVANE_PROGRAM="$<TARGET_FILE:kelvane>")
endif()
# The demo on the OpenGL renderer, on the test display.
if(TARGET test_guest_gl)
  get_property(demo_disc GLOBAL PROPERTY KELVANE_DEMO_DISC)
  # The texture-pack round trip dumps through the kelvane program.
  add_dependencies(test_guest_gl demo_disc openbios kelvane demo_folder)
  target_link_libraries(test_guest_gl PRIVATE kelvane_run_lib demo_game)
  target_compile_definitions(test_guest_gl PRIVATE DEMO_DISC_CUE="${demo_disc}"
    KELVANE_PROGRAM="$<TARGET_FILE:kelvane>")
endif()
