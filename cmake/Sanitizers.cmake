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
  # compiles without debug information under the sanitizers: it costs about a
  # fifth of these large files' compile (the BIOS unit: 261 s with it, 204 s
  # without), and a report in generated code still names its function.
  set(KELVANE_GENERATED_UNIT_FLAGS -g0)
endif()
