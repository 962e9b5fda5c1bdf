# The mod tools' child runs: kelvane-mods and the program's plug-in audit.
if(TARGET test_mods_e2e)
  add_dependencies(test_mods_e2e kelvane kelvane-mods)
  target_compile_definitions(test_mods_e2e PRIVATE KELVANE_PROGRAM="$<TARGET_FILE:kelvane>"
    KELVANE_MODS_PROGRAM="$<TARGET_FILE:kelvane-mods>")
endif()
