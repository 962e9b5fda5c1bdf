# The lockstep divergence fixture: one small PS-X EXE compiled into the game
# form, then two runner programs, each linking a copy of the generated C with
# one instruction deliberately altered. The end-to-end test runs both with
# the function verification window on and reads the first finding.
if(TARGET test_tools_e2e)
  include(${CMAKE_SOURCE_DIR}/cmake/GameModule.cmake)
  kelvane_mips_exe(lockstep_fixture_exe SOURCES ${CMAKE_CURRENT_LIST_DIR}/lockstep_fixture.S)
  kelvane_game_module(lockstep_fixture_game EXE_TARGET lockstep_fixture_exe)
  set_target_properties(lockstep_fixture_game PROPERTIES EXCLUDE_FROM_ALL TRUE)
  get_target_property(fixture_unit lockstep_fixture_game KELVANE_GAME_UNIT)
  get_target_property(fixture_exe lockstep_fixture_exe KELVANE_IMAGE)
  set(runners "")
  foreach(variant addu_as_subu store_wrong_register)
    set(altered ${CMAKE_CURRENT_BINARY_DIR}/lockstep_fixture_${variant}.c)
    add_custom_command(OUTPUT ${altered}
      COMMAND ${CMAKE_COMMAND} -DMODE=${variant} -DIN=${fixture_unit} -DOUT=${altered}
              -P ${CMAKE_CURRENT_LIST_DIR}/alter_unit.cmakescript
      DEPENDS ${fixture_unit} ${CMAKE_CURRENT_LIST_DIR}/alter_unit.cmakescript
      COMMENT "The lockstep fixture's game form with ${variant}"
      VERBATIM)
    add_executable(lockstep_run_${variant} ${CMAKE_SOURCE_DIR}/tools/kelvane-run/main.cpp ${altered})
    target_link_libraries(lockstep_run_${variant} PRIVATE kelvane_run_lib)
    set_source_files_properties(${altered} PROPERTIES COMPILE_OPTIONS
      "-Wno-unused-parameter;-Wno-unused-function;-Wno-unused-label")
    add_dependencies(test_tools_e2e lockstep_run_${variant} openbios)
    list(APPEND runners "LOCKSTEP_RUN_${variant}=\"$<TARGET_FILE:lockstep_run_${variant}>\"")
  endforeach()
  target_compile_definitions(test_tools_e2e PRIVATE ${runners} LOCKSTEP_FIXTURE_EXE="${fixture_exe}")
endif()
