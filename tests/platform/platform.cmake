# The virtual-controller test calls SDL itself; the runtime opens the same
# library on first use and shares its state.
target_link_libraries(test_platform_unit PRIVATE kelvane_sdl2)
