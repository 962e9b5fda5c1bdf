# The in-process start-up run: the test program carries the program's
# built-in BIOS unit and the demo's compiled game, as the kelvane program does.
if(TARGET test_shell_e2e)
  target_link_libraries(test_shell_e2e PRIVATE kelvane_openbios_unit demo_game)
  add_dependencies(test_shell_e2e openbios demo_folder)
endif()
# The windowed start-up runs (in children of the test program, on the test's
# display) carry the same units; they are whole-program runs as well.
if(TARGET test_shell_gl)
  target_link_libraries(test_shell_gl PRIVATE kelvane_openbios_unit demo_game)
  add_dependencies(test_shell_gl openbios demo_folder)
  set_tests_properties(test_shell_gl PROPERTIES LABELS "gl;e2e")
endif()
