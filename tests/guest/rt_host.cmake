# rt_test.cpp links the guest runtime built for the host (rt_host.c). Loop
# distribution and builtins stay off as in the guest build, so the loops under
# test stay loops.
target_sources(test_guest_unit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rt_host.c)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/rt_host.c PROPERTIES
  COMPILE_OPTIONS "-fno-builtin;-fno-tree-loop-distribute-patterns;-Wall;-Wextra")
