# The in-process start-up run: the test program carries the program's
# built-in BIOS unit and the demo's compiled game, as the kelvane program does.
if(TARGET test_shell_e2e)
  target_link_libraries(test_shell_e2e PRIVATE kelvane_openbios_unit demo_game)
  add_dependencies(test_shell_e2e openbios demo_folder)
endif()
