# The BIOS-profile tests read a profile of our own BIOS beside its built image.
if(TARGET test_config_unit)
  get_property(config_openbios_image GLOBAL PROPERTY KELVANE_OPENBIOS_IMAGE)
  add_dependencies(test_config_unit openbios)
  target_compile_definitions(test_config_unit PRIVATE OPENBIOS_IMAGE="${config_openbios_image}"
    OPENBIOS_PROFILE="${CMAKE_CURRENT_LIST_DIR}/fixtures/openbios_profile.toml")
endif()
