# The C probe of the compiled units' inline routines joins the compiled-code
# tests.
if(TARGET test_compiled_unit)
  target_sources(test_compiled_unit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/compiled/unit_probe.c)
endif()
