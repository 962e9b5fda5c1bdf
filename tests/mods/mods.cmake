# The mod tools' child runs: kelvane-mods and the program's plug-in audit.
if(TARGET test_mods_e2e)
  add_dependencies(test_mods_e2e kelvane kelvane-mods)
  target_compile_definitions(test_mods_e2e PRIVATE KELVANE_PROGRAM="$<TARGET_FILE:kelvane>"
    KELVANE_MODS_PROGRAM="$<TARGET_FILE:kelvane-mods>")
endif()

# The donor-media checks read the demo disc.
if(TARGET test_mods_unit)
  get_property(mods_demo_disc GLOBAL PROPERTY KELVANE_DEMO_DISC)
  add_dependencies(test_mods_unit demo_disc)
  target_compile_definitions(test_mods_unit PRIVATE KELVANE_DEMO_DISC="${mods_demo_disc}")
endif()

# The demo mods folder, laid out at build time from the templates in demo/:
# manifests filled in with digests of the demo disc, guard bytes of the demo
# executable at addresses from its link map, and a VCDIFF delta made with
# xdelta3 to a copy of the disc with one sector changed. Never committed.
if(TARGET test_mods_e2e)
  find_program(KELVANE_XDELTA3 xdelta3 REQUIRED)
  add_executable(make_demo_mods ${CMAKE_CURRENT_LIST_DIR}/demo/make_demo_mods.cpp)
  target_link_libraries(make_demo_mods PRIVATE kelvane_runtime)
  kelvane_warnings(make_demo_mods)

  get_property(mods_demo_cue GLOBAL PROPERTY KELVANE_DEMO_DISC)
  string(REGEX REPLACE "\\.cue$" ".bin" mods_demo_bin "${mods_demo_cue}")
  get_target_property(mods_demo_exe demo_exe KELVANE_IMAGE)
  get_target_property(mods_demo_elf demo_exe KELVANE_ELF)
  string(REGEX REPLACE "\\.elf$" ".map" mods_demo_map "${mods_demo_elf}")
  set(mods_demo_templates ${CMAKE_CURRENT_LIST_DIR}/demo/templates)
  file(GLOB_RECURSE mods_demo_template_files CONFIGURE_DEPENDS ${mods_demo_templates}/*)
  set(mods_demo_work ${CMAKE_CURRENT_BINARY_DIR}/demo_mods_work)
  set(mods_demo_out ${CMAKE_CURRENT_BINARY_DIR}/demo_mods)
  add_custom_command(
    OUTPUT ${mods_demo_out}/state.toml
    COMMAND ${CMAKE_COMMAND} -E make_directory ${mods_demo_work}
    COMMAND make_demo_mods variant ${mods_demo_bin} ${mods_demo_work}/variant.bin
    COMMAND ${KELVANE_XDELTA3} -e -f -s ${mods_demo_bin} ${mods_demo_work}/variant.bin ${mods_demo_work}/variant.vcdiff
    COMMAND make_demo_mods layout ${mods_demo_templates} ${mods_demo_out} ${mods_demo_cue} ${mods_demo_exe}
            ${mods_demo_map} ${mods_demo_work}/variant.bin ${mods_demo_work}/variant.vcdiff
    DEPENDS make_demo_mods demo_disc demo_exe ${mods_demo_cue} ${mods_demo_bin} ${mods_demo_exe}
            ${mods_demo_template_files}
    COMMENT "Laying out the demo mods folder"
    VERBATIM)
  add_custom_target(demo_mods DEPENDS ${mods_demo_out}/state.toml)
  add_dependencies(test_mods_e2e demo_mods)
  target_compile_definitions(test_mods_e2e PRIVATE KELVANE_DEMO_MODS="${mods_demo_out}"
    KELVANE_DEMO_DISC="${mods_demo_cue}")
endif()

# Test archives are written with minizip; the runtime reads ZIP itself and
# inflates with zlib.
pkg_check_modules(KV_MINIZIP REQUIRED IMPORTED_TARGET minizip)
foreach(mods_program test_mods_unit test_mods_e2e test_mods_slow)
  if(TARGET ${mods_program})
    target_link_libraries(${mods_program} PRIVATE PkgConfig::KV_MINIZIP)
  endif()
endforeach()

# The session tests read the disc tests' fixtures (CUE/BIN, ISO, Mode 1, CHD).
foreach(mods_program test_mods_unit test_mods_e2e test_mods_slow)
  if(TARGET ${mods_program})
    add_dependencies(${mods_program} disc_fixtures)
    target_compile_definitions(${mods_program} PRIVATE
      KELVANE_DISC_FIXTURES="${CMAKE_BINARY_DIR}/tests/media/disc/fixtures")
  endif()
endforeach()

# The demo run with mods: kelvane-run --mods over the demo folder the build
# lays out (its game.toml beside the disc).
if(TARGET test_mods_e2e)
  get_property(mods_demo_folder GLOBAL PROPERTY KELVANE_DEMO_FOLDER)
  add_dependencies(test_mods_e2e kelvane-run demo_folder openbios)
  target_compile_definitions(test_mods_e2e PRIVATE KELVANE_RUN_PROGRAM="$<TARGET_FILE:kelvane-run>"
    KELVANE_DEMO_FOLDER="${mods_demo_folder}")
endif()

# Plug-ins on the demo: the runner library in the test process, and the
# demo's link map for the addresses its test plug-ins hook.
if(TARGET test_mods_e2e)
  get_target_property(mods_plugin_demo_elf demo_exe KELVANE_ELF)
  string(REGEX REPLACE "\\.elf$" ".map" mods_plugin_demo_map "${mods_plugin_demo_elf}")
  target_link_libraries(test_mods_e2e PRIVATE kelvane_run_lib demo_game)
  target_compile_definitions(test_mods_e2e PRIVATE KELVANE_DEMO_MAP="${mods_plugin_demo_map}")
endif()
