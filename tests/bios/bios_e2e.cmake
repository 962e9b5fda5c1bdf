# The end-to-end tests boot the compiled BIOS through the runner's machine
# set-up: the hello sample, two test programs and the kernel samples' pad
# word program side-loaded, a test disc whose SYSTEM.CNF names the kernel
# test program, the kernel sample's disc and the demo disc.
if(TARGET test_bios_e2e)
  set(bios_e2e_dir ${CMAKE_CURRENT_LIST_DIR}/guest)
  set(bios_e2e_lib ${CMAKE_SOURCE_DIR}/guest/lib)
  kelvane_mips_exe(bios_e2e_ktest SOURCES ${bios_e2e_dir}/ktest.c ${bios_e2e_lib}/kernel.S
                   ${bios_e2e_lib}/kernel_system.S INCLUDES ${bios_e2e_lib})
  kelvane_mips_exe(bios_e2e_cardtest SOURCES ${bios_e2e_dir}/cardtest.c ${bios_e2e_lib}/kernel.S
                   INCLUDES ${bios_e2e_lib})
  get_target_property(bios_e2e_ktest_exe bios_e2e_ktest KELVANE_IMAGE)
  get_target_property(bios_e2e_cardtest_exe bios_e2e_cardtest KELVANE_IMAGE)

  # The test disc: ktest as the boot file named by SYSTEM.CNF, and a data file.
  set(bios_e2e_disc ${CMAKE_CURRENT_BINARY_DIR}/bios_e2e_disc)
  add_custom_command(
    OUTPUT ${bios_e2e_disc}/ktest.cue ${bios_e2e_disc}/ktest.bin
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${bios_e2e_disc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bios_e2e_disc}/root
    COMMAND ${CMAKE_COMMAND} -E copy ${bios_e2e_ktest_exe} ${bios_e2e_disc}/root/KTST_000.01
    COMMAND ${CMAKE_COMMAND} -E copy ${bios_e2e_dir}/data.txt ${bios_e2e_disc}/root/DATA.TXT
    COMMAND ${CMAKE_COMMAND} -E copy ${bios_e2e_dir}/disc.txt ${bios_e2e_disc}/disc.txt
    COMMAND mkdisc ${bios_e2e_disc}/disc.txt ${bios_e2e_disc}/ktest
    DEPENDS mkdisc bios_e2e_ktest ${bios_e2e_ktest_exe} ${bios_e2e_dir}/data.txt ${bios_e2e_dir}/disc.txt
    COMMENT "Building the BIOS test disc"
    VERBATIM)
  add_custom_target(bios_e2e_disc DEPENDS ${bios_e2e_disc}/ktest.cue)

  target_sources(test_bios_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_machine.cpp)
  target_link_libraries(test_bios_e2e PRIVATE kelvane_run_lib)
  # bios_host_support.cpp (linked into every program of this folder) reads
  # the BIOS headers.
  target_include_directories(test_bios_e2e PRIVATE ${CMAKE_SOURCE_DIR}/guest/samples/hello ${CMAKE_SOURCE_DIR}/bios)
  get_target_property(bios_e2e_hello hello_exe KELVANE_IMAGE)
  get_property(bios_e2e_demo GLOBAL PROPERTY KELVANE_DEMO_DISC)
  get_property(bios_e2e_sample GLOBAL PROPERTY KELVANE_KERNEL_SAMPLE_DISC)
  get_target_property(bios_e2e_pad_word kernel_pad_word KELVANE_IMAGE)
  target_compile_definitions(test_bios_e2e PRIVATE
    KELVANE_HELLO_EXE="${bios_e2e_hello}" KELVANE_KTEST_EXE="${bios_e2e_ktest_exe}"
    KELVANE_CARDTEST_EXE="${bios_e2e_cardtest_exe}" KELVANE_KTEST_DISC="${bios_e2e_disc}/ktest.cue"
    KELVANE_DEMO_DISC="${bios_e2e_demo}" KELVANE_KERNEL_SAMPLE_DISC="${bios_e2e_sample}"
    KELVANE_PAD_WORD_EXE="${bios_e2e_pad_word}"
    KELVANE_RUN_PROGRAM="$<TARGET_FILE:kelvane-run>")
  add_dependencies(test_bios_e2e openbios kelvane-run hello_exe bios_e2e_ktest bios_e2e_cardtest
                   bios_e2e_disc demo_disc kernel_sample_disc kernel_pad_word)
endif()
