# The loader's test reads the hello sample built by the MIPS fixture toolchain.
if(TARGET hello_exe)
  add_dependencies(test_core_unit hello_exe)
  target_compile_definitions(test_core_unit PRIVATE
    KELVANE_HELLO_EXE="$<TARGET_PROPERTY:hello_exe,KELVANE_IMAGE>")
endif()
