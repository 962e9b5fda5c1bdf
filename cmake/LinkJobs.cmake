# Link-time-optimised links are the build's largest memory users: each one
# holds the whole program's intermediate code and, with GCC's -flto=auto under
# Ninja (which offers GCC no job server), runs as many code-generation
# processes as the machine has cores. A release build links a dozen programs
# that each take in the whole runtime, and Ninja would start as many of them
# at once as it has jobs. Here at most KELVANE_LTO_LINKS of them run at once
# (a Ninja job pool for links), and each spreads its code generation over
# KELVANE_LTO_JOBS processes, so the links together use about one process per
# core. Compiles keep the build's full parallelism.
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_host_system_information(RESULT kelvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(KELVANE_LTO_LINKS 2 CACHE STRING "Link-time-optimised links that run at once")
  math(EXPR kelvane_lto_jobs "(${kelvane_cores} + ${KELVANE_LTO_LINKS} - 1) / ${KELVANE_LTO_LINKS}")
  set(KELVANE_LTO_JOBS ${kelvane_lto_jobs} CACHE STRING "Code-generation processes of one link-time-optimised link")
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kelvane_lto_link=${KELVANE_LTO_LINKS})
  set(CMAKE_JOB_POOL_LINK kelvane_lto_link)
  # After the -flto=auto of CMake's own flags on the link line, so it wins.
  add_link_options(-flto=${KELVANE_LTO_JOBS})
endif()
