# The differential test program's compiled game module joins the compiled-code
# tests; its static constructor registers the tables, which the tests' global
# environment takes away again until a test asks for them.
if(TARGET test_compiled_unit AND TARGET difftest_game)
  target_link_libraries(test_compiled_unit PRIVATE difftest_game)
  target_include_directories(test_compiled_unit PRIVATE ${CMAKE_SOURCE_DIR}/guest/difftest)
  get_target_property(difftest_exe difftest_game KELVANE_GAME_EXE)
  get_target_property(difftest_unit difftest_game KELVANE_GAME_UNIT)
  target_compile_definitions(test_compiled_unit PRIVATE
    KELVANE_DIFFTEST_EXE="${difftest_exe}" KELVANE_DIFFTEST_UNIT="${difftest_unit}")
endif()
