# The program's child runs: the end-to-end and display tests start the
# kelvane program the build made, with the BIOS image and the demo folder
# beside it.
foreach(target test_shell_e2e test_shell_gl)
  if(TARGET ${target})
    add_dependencies(${target} kelvane demo_folder)
    target_compile_definitions(${target} PRIVATE KELVANE_PROGRAM="$<TARGET_FILE:kelvane>")
  endif()
endforeach()
# The start-up tests compare kelvane-run's start-up lines with the program's.
if(TARGET test_shell_e2e)
  add_dependencies(test_shell_e2e kelvane-run)
  target_compile_definitions(test_shell_e2e PRIVATE KELVANE_RUN_PROGRAM="$<TARGET_FILE:kelvane-run>")
endif()
# The freeze watchdog's run on the overlays sample's disc.
if(TARGET test_shell_e2e)
  get_property(overlays_disc GLOBAL PROPERTY KELVANE_OVERLAYS_DISC)
  add_dependencies(test_shell_e2e overlays_sample_disc)
  target_compile_definitions(test_shell_e2e PRIVATE OVERLAYS_DISC="${overlays_disc}")
endif()
