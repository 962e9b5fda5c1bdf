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
kelvane_fixture_libraries(bios_fixture_modules "BIOS fixture module" ${bios_fixture_dir} ${bios_fixture_src}
  ${KELVANE_BIOS_FIXTURE_TCC} ${bios_fixture_variants})
add_dependencies(test_modules_unit bios_fixture_modules)
target_compile_definitions(test_modules_unit PRIVATE BIOS_FIXTURE_DIR="${bios_fixture_dir}"
  BIOS_FIXTURE_SOURCE="${bios_fixture_src}" BIOS_FIXTURE_BUILDER="${CMAKE_CURRENT_LIST_DIR}/fixture_builder.py"
  BIOS_FIXTURE_INCLUDE="${CMAKE_SOURCE_DIR}/include" BIOS_FIXTURE_TCC="${KELVANE_BIOS_FIXTURE_TCC}")
