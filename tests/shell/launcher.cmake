# The launcher tests lay out their discs with the disc builder's ISO writer.
if(TARGET test_shell_unit)
  target_sources(test_shell_unit PRIVATE ${CMAKE_SOURCE_DIR}/tools/mkdisc/iso_builder.cpp)
endif()
