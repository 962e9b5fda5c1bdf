# The ABI header compiles as strict C99 with gcc and with tcc.
add_library(kelvane_abi_c99_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/abi_check.c)
target_include_directories(kelvane_abi_c99_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
set_target_properties(kelvane_abi_c99_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(kelvane_abi_c99_check PRIVATE -Wall -Wextra -pedantic-errors -Werror)
add_dependencies(test_core_unit kelvane_abi_c99_check)

find_program(KELVANE_TCC tcc)
if(KELVANE_TCC)
  add_test(NAME core_abi_header_tcc
    COMMAND ${KELVANE_TCC} -I${CMAKE_SOURCE_DIR}/include -c ${CMAKE_CURRENT_LIST_DIR}/abi_check.c
            -o ${CMAKE_CURRENT_BINARY_DIR}/abi_check_tcc.o)
  set_tests_properties(core_abi_header_tcc PROPERTIES LABELS unit)
endif()
