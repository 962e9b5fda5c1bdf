# The end-to-end tests boot the compiled BIOS through the runner's machine
# set-up, with the hello sample side-loaded.
if(TARGET test_bios_e2e)
  target_sources(test_bios_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_machine.cpp)
  target_link_libraries(test_bios_e2e PRIVATE kelvane_run_lib)
  # bios_host_support.cpp (linked into every program of this folder) reads
  # the BIOS headers.
  target_include_directories(test_bios_e2e PRIVATE ${CMAKE_SOURCE_DIR}/guest/samples/hello ${CMAKE_SOURCE_DIR}/bios)
  get_target_property(bios_e2e_hello hello_exe KELVANE_IMAGE)
  target_compile_definitions(test_bios_e2e PRIVATE KELVANE_HELLO_EXE="${bios_e2e_hello}")
  add_dependencies(test_bios_e2e openbios hello_exe)
endif()
