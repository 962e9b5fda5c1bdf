# The program's child runs: the end-to-end tests start the kelvane program
# the build made.
if(TARGET test_shell_e2e)
  add_dependencies(test_shell_e2e kelvane demo_folder)
  target_compile_definitions(test_shell_e2e PRIVATE KELVANE_PROGRAM="$<TARGET_FILE:kelvane>")
endif()
