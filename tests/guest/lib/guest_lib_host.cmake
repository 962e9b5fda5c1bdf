# The pure-C modules of guest/lib, built for the host into the guest unit
# tests, with the warnings and without the builtins of the guest build.
set(guest_lib_dir ${CMAKE_SOURCE_DIR}/guest/lib)
set(guest_lib_host_sources ${guest_lib_dir}/fixed.c ${guest_lib_dir}/ot.c ${guest_lib_dir}/prim.c
    ${guest_lib_dir}/card_file.c)
target_sources(test_guest_unit PRIVATE ${guest_lib_host_sources})
target_include_directories(test_guest_unit PRIVATE ${guest_lib_dir})
set_source_files_properties(${guest_lib_host_sources} PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")
