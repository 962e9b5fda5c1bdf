# config_dump runs on the demo folder the build lays out; the in-process check
# compares the loaded description with the demo executable's header.
if(TARGET test_tools_e2e)
  get_property(demo_folder GLOBAL PROPERTY KELVANE_DEMO_FOLDER)
  get_target_property(demo_exe_file demo_exe KELVANE_IMAGE)
  add_dependencies(test_tools_e2e config_dump demo_folder)
  target_compile_definitions(test_tools_e2e PRIVATE CONFIG_DUMP_TOOL="$<TARGET_FILE:config_dump>"
    DEMO_FOLDER="${demo_folder}" DEMO_EXE="${demo_exe_file}")
endif()
