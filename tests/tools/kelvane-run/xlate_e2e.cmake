# The translation sample (guest/samples/xlate) run by kelvane-run.
if(TARGET test_tools_e2e AND TARGET xlate_sample)
  get_target_property(xlate_sample_exe xlate_sample KELVANE_IMAGE)
  add_dependencies(test_tools_e2e xlate_sample)
  target_compile_definitions(test_tools_e2e PRIVATE XLATE_SAMPLE_EXE="${xlate_sample_exe}")
endif()
