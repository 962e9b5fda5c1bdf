# The golden-image tests render scenes through the gpu_render tool's library.
if(TARGET test_gpu_unit)
  target_link_libraries(test_gpu_unit PRIVATE gpu_render_lib)
endif()
if(TARGET test_gpu_e2e)
  add_dependencies(test_gpu_e2e gpu_render)
  target_compile_definitions(test_gpu_e2e PRIVATE GPU_RENDER_EXE="$<TARGET_FILE:gpu_render>")
endif()
