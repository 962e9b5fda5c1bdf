# The GPU tests drive the GPU through the gpu_feed tool's script runner.
if(TARGET test_gpu_unit)
  target_link_libraries(test_gpu_unit PRIVATE gpu_feed_lib)
endif()
if(TARGET test_gpu_e2e)
  target_link_libraries(test_gpu_e2e PRIVATE gpu_feed_lib)
  add_dependencies(test_gpu_e2e gpu_feed)
  target_compile_definitions(test_gpu_e2e PRIVATE GPU_FEED_EXE="$<TARGET_FILE:gpu_feed>")
endif()
