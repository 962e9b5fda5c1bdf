# The BIOS module loader's fixture libraries: one small C source built by gcc
# and by tcc, in variants that each break one rule of the contract ("spare"
# is "good" again under its own file, so a test can watch it being closed).
# The resolution tests' scripted builder compiles the same source itself.
find_program(KELVANE_BIOS_FIXTURE_TCC tcc REQUIRED)
set(bios_fixture_src ${CMAKE_CURRENT_LIST_DIR}/fixture_bios_module.c)
set(bios_fixture_dir ${CMAKE_BINARY_DIR}/tests/bios_module_fixtures)
set(bios_fixture_variants
  "good|"
  "spare|"
  "three|-DFIXTURE_NO_BACKEND"
  "abi_1|-DFIXTURE_ABI=0x00020001u"
  "refuse|-DFIXTURE_REFUSE"
  "no_call|-DFIXTURE_NO_CALL"
  "null_name|-DFIXTURE_NULL_NAME")
set(bios_fixture_outputs "")
foreach(variant IN LISTS bios_fixture_variants)
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(flags "")
  if(n GREATER 1)
    list(GET parts 1 flags)
  endif()
  set(gcc_out ${bios_fixture_dir}/${name}_gcc.so)
  set(tcc_out ${bios_fixture_dir}/${name}_tcc.so)
  add_custom_command(OUTPUT ${gcc_out} ${tcc_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bios_fixture_dir}
    COMMAND ${CMAKE_C_COMPILER} -std=c99 -O1 -shared -fPIC -I${CMAKE_SOURCE_DIR}/include ${flags}
            -o ${gcc_out} ${bios_fixture_src}
    COMMAND ${KELVANE_BIOS_FIXTURE_TCC} -shared -I${CMAKE_SOURCE_DIR}/include ${flags} -o ${tcc_out}
            ${bios_fixture_src}
    DEPENDS ${bios_fixture_src} ${CMAKE_SOURCE_DIR}/include/kelvane/abi.h
    COMMENT "Building the BIOS fixture module ${name} with gcc and tcc" VERBATIM)
  list(APPEND bios_fixture_outputs ${gcc_out} ${tcc_out})
endforeach()
add_custom_target(bios_fixture_modules DEPENDS ${bios_fixture_outputs})
add_dependencies(test_modules_unit bios_fixture_modules)
target_compile_definitions(test_modules_unit PRIVATE BIOS_FIXTURE_DIR="${bios_fixture_dir}"
  BIOS_FIXTURE_SOURCE="${bios_fixture_src}" BIOS_FIXTURE_BUILDER="${CMAKE_CURRENT_LIST_DIR}/fixture_builder.py"
  BIOS_FIXTURE_INCLUDE="${CMAKE_SOURCE_DIR}/include" BIOS_FIXTURE_TCC="${KELVANE_BIOS_FIXTURE_TCC}")
