# The runner's command-line reader joins the tools' unit tests.
if(TARGET test_tools_unit)
  target_link_libraries(test_tools_unit PRIVATE kelvane_run_lib)
endif()
