# The cube program: a PS-X EXE that transforms a cube with RTPT, NCLIP and
# AVSZ3; the GTE tests run it in the interpreter and check its results, and
# run it again as compiled game code. Its game module is the only one linked
# into the core tests; their global environment takes it away until the
# compiled-run test asks for it.
if(COMMAND kelvane_mips_exe AND TARGET test_core_unit)
  kelvane_mips_exe(gte_cube_exe SOURCES ${CMAKE_CURRENT_LIST_DIR}/cube/cube.c
                   INCLUDES ${CMAKE_CURRENT_LIST_DIR}/cube ${CMAKE_SOURCE_DIR}/guest/lib)
  add_dependencies(test_core_unit gte_cube_exe)
  target_compile_definitions(test_core_unit PRIVATE
    KELVANE_GTE_CUBE_EXE="$<TARGET_PROPERTY:gte_cube_exe,KELVANE_IMAGE>")
  target_include_directories(test_core_unit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cube)
  if(COMMAND kelvane_game_module AND TARGET kelvane-game)
    kelvane_game_module(gte_cube_game EXE_TARGET gte_cube_exe)
    target_link_libraries(test_core_unit PRIVATE gte_cube_game)
    target_compile_definitions(test_core_unit PRIVATE KELVANE_GTE_CUBE_GAME=1)
  endif()
endif()
