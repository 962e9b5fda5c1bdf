# The render-pass tests run the render-pass test program built by the MIPS
# fixture toolchain on the machine-core test support.
foreach(target test_framegen_unit test_framegen_gl)
  if(NOT TARGET ${target})
    continue()
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/machine_support.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/guest/renderpass)
  if(TARGET renderpass_exe)
    add_dependencies(${target} renderpass_exe)
    target_compile_definitions(${target} PRIVATE
      KELVANE_RENDERPASS_EXE="$<TARGET_PROPERTY:renderpass_exe,KELVANE_IMAGE>")
  endif()
endforeach()
