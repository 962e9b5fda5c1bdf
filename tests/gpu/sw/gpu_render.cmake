# The golden-image tests render scenes through the gpu_render tool's library.
if(TARGET test_gpu_unit)
  target_link_libraries(test_gpu_unit PRIVATE gpu_render_lib)
endif()
