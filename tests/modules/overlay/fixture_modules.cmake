# The loader tests' fixture modules: one small C source built as a shared
# module by gcc and by tcc, in variants that each break one contract rule.
# The loader's tests share the machine-core test support.
target_sources(test_modules_unit PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/machine_support.cpp)

find_program(KELVANE_FIXTURE_TCC tcc REQUIRED)
set(overlay_fixture_src ${CMAKE_CURRENT_LIST_DIR}/fixture_module.c)
set(overlay_fixture_dir ${CMAKE_BINARY_DIR}/tests/overlay_fixtures)
set(overlay_fixture_variants
  "good|"
  "pair|-DFIXTURE_PAIR=0x1234u"
  "abi_1d|-DFIXTURE_ABI=0x2001Du"
  "abi_1f|-DFIXTURE_ABI=0x2001Fu"
  "no_abi|-DFIXTURE_NO_ABI"
  "no_init|-DFIXTURE_NO_INIT"
  "no_flush|-DFIXTURE_NO_FLUSH"
  "lower|-DFIXTURE_LOWER"
  "shadow|-DFIXTURE_SHADOW")
kelvane_fixture_libraries(overlay_fixture_modules "overlay fixture module" ${overlay_fixture_dir}
  ${overlay_fixture_src} ${KELVANE_FIXTURE_TCC} ${overlay_fixture_variants})
add_dependencies(test_modules_unit overlay_fixture_modules)
target_compile_definitions(test_modules_unit PRIVATE OVERLAY_FIXTURE_DIR="${overlay_fixture_dir}")

# The overlays sample's first code image and its gcc and tcc cache trees, for
# the differential run of its compute function.
foreach(key IMAGE_A CACHE_GCC CACHE_TCC GAME_ID)
  get_property(overlays_${key} GLOBAL PROPERTY KELVANE_OVERLAYS_${key})
endforeach()
add_dependencies(test_modules_unit overlays_sample_disc)
target_compile_definitions(test_modules_unit PRIVATE OVERLAYS_IMAGE_A="${overlays_IMAGE_A}"
  OVERLAYS_CACHE_GCC="${overlays_CACHE_GCC}" OVERLAYS_CACHE_TCC="${overlays_CACHE_TCC}"
  OVERLAYS_GAME_ID="${overlays_GAME_ID}")
