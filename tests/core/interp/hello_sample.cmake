# The interpreter runs the hello sample; its result block layout is in hello.h.
target_include_directories(test_core_unit PRIVATE ${CMAKE_SOURCE_DIR}/guest/samples/hello)
