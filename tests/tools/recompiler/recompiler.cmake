# The generator's tests drive its library on tiny images built in the test.
target_link_libraries(test_tools_unit PRIVATE kelvane_recompiler)
