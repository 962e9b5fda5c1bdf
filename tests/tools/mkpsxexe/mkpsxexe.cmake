# mkpsxexe_test.cpp tests the writer's library and runs the tool itself.
target_link_libraries(test_tools_unit PRIVATE mkpsxexe_core)
add_dependencies(test_tools_unit mkpsxexe hello_exe)
