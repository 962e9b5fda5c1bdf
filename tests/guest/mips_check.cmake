# The MIPS I check: every image built through cmake/MipsToolchain.cmake (global
# property KELVANE_MIPS_IMAGES) is disassembled and must hold only instructions
# the R3000A runs. Images may be added by any folder configured after this one,
# so the test is registered once the whole project has been read.
find_program(KELVANE_PYTHON3 python3 REQUIRED)
set_property(GLOBAL PROPERTY KELVANE_MIPS1_CHECK_DIR ${CMAKE_CURRENT_LIST_DIR})

add_test(NAME guest_mips1_check_selftest
  COMMAND ${KELVANE_PYTHON3} -B ${CMAKE_CURRENT_LIST_DIR}/mips1_check_test.py)
set_tests_properties(guest_mips1_check_selftest PROPERTIES LABELS unit
  ENVIRONMENT "KELVANE_MIPS_CC=${KELVANE_MIPS_CC};KELVANE_MIPS_OBJDUMP=${KELVANE_MIPS_OBJDUMP}")

function(kelvane_add_mips1_check)
  get_property(images GLOBAL PROPERTY KELVANE_MIPS_IMAGES)
  get_property(dir GLOBAL PROPERTY KELVANE_MIPS1_CHECK_DIR)
  add_test(NAME guest_mips1_images
    COMMAND ${KELVANE_PYTHON3} -B ${dir}/mips1_check.py --objdump ${KELVANE_MIPS_OBJDUMP} ${images})
  set_tests_properties(guest_mips1_images PROPERTIES LABELS unit)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvane_add_mips1_check)
