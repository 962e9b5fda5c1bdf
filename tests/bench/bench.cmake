# The benchmark program runs as a child: benchmarks in a row must leave the
# machine as they found it.
if(TARGET test_bench_e2e)
  add_dependencies(test_bench_e2e bench)
  target_compile_definitions(test_bench_e2e PRIVATE KELVANE_BENCH_PROGRAM="$<TARGET_FILE:bench>")
endif()
