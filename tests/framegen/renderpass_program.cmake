# The render-pass tests run the render-pass test program built by the MIPS
# fixture toolchain on the machine-core test support.
target_sources(test_framegen_unit PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/machine_support.cpp)
target_include_directories(test_framegen_unit PRIVATE ${CMAKE_SOURCE_DIR}/guest/renderpass)
if(TARGET renderpass_exe)
  add_dependencies(test_framegen_unit renderpass_exe)
  target_compile_definitions(test_framegen_unit PRIVATE
    KELVANE_RENDERPASS_EXE="$<TARGET_PROPERTY:renderpass_exe,KELVANE_IMAGE>")
endif()
