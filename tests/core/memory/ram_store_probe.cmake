# The C probe of the compiled units' guest store joins the bus tests.
if(TARGET test_core_unit)
  target_sources(test_core_unit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ram_store_probe.c)
endif()
