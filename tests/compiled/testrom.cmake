# The compiled test ROM joins the compiled-code tests; the tests read the ROM
# image and the generated C (for the tcc check) from the build tree.
if(TARGET test_compiled_unit AND TARGET kelvane_testrom_unit)
  target_link_libraries(test_compiled_unit PRIVATE kelvane_testrom_unit)
  add_dependencies(test_compiled_unit guest_testrom_unit)
  find_program(KELVANE_TCC tcc)
  target_compile_definitions(test_compiled_unit PRIVATE
    KELVANE_TESTROM_IMAGE="${KELVANE_TESTROM_IMAGE}" KELVANE_TESTROM_UNIT="${KELVANE_TESTROM_UNIT}"
    KELVANE_TCC="${KELVANE_TCC}")
endif()
# The quiet-form tests make the runtime's BREAK report return, as it does
# with the recorder on, so that an untraced run can end on one.
if(TARGET test_compiled_unit)
  target_link_options(test_compiled_unit PRIVATE -Wl,--wrap=cpu_break)
endif()
