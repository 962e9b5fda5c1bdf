if(KELVANE_SANITIZE)
  set(KELVANE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
  add_compile_options(${KELVANE_SAN_FLAGS})
  add_link_options(${KELVANE_SAN_FLAGS})
  # Sanitized programs are linked at a fixed address: a position-independent
  # test program spends about a quarter of its start-up applying some 700,000
  # relocations (most of them the sanitizer's global records), and the suite
  # starts one such process per test.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # The generated C of a whole program (our BIOS, the demo, the test games)
  # compiles without debug information under the sanitizers, and undefined
  # behaviour in it stops the program on the spot instead of printing a
  # report. A report's source location is static data that the leak checker
  # scans at every test program's exit (about 20 MiB for the BIOS and the
  # demo), and both cost compile time: the demo unit took 187 s with them and
  # 148 s without on a free core, the BIOS unit 261 s with debug information
  # and 204 s without. A stop in generated code is still a failed test, and
  # the runtime keeps its full reports.
  set(KELVANE_GENERATED_UNIT_FLAGS -g0 -fsanitize-undefined-trap-on-error)
  # The test programs' own sources stop the same way: their report data is a
  # few MiB per program that every test process's exit scan walks, and the
  # largest test batch compiles in 49 s instead of 62 s without it. The
  # runtime under test keeps its full reports. The test sources compile
  # without optimisation: their batches took 810 s of compile time on two
  # cores at -O1 and 439 s at -O0, and the suite runs as fast (the work is in
  # the runtime, which keeps the build type's optimisation).
  set(KELVANE_TEST_UNIT_FLAGS -O0 -fsanitize-undefined-trap-on-error)
endif()
