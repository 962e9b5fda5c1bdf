# Every library the runtime links, found once and bundled into one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_PKG REQUIRED IMPORTED_TARGET
  zlib liblzma libzstd flac libwebp libxxhash libunwind-generic)
# SDL2 is not linked: the host layer opens it on first use
# (platform/host_sdl_lib.h), so only its headers are needed here. Programs
# that call SDL themselves (a test that attaches a virtual controller) link
# kelvane_sdl2.
pkg_check_modules(KV_SDL2 REQUIRED IMPORTED_TARGET sdl2)
add_library(kelvane_sdl2 INTERFACE)
target_link_libraries(kelvane_sdl2 INTERFACE PkgConfig::KV_SDL2)
find_package(fmt REQUIRED)
find_package(toml11 REQUIRED)

add_library(kelvane_deps INTERFACE)
target_link_libraries(kelvane_deps INTERFACE
  PkgConfig::KV_PKG fmt::fmt toml11::toml11 Threads::Threads ${CMAKE_DL_LIBS})
# stb headers live in /usr/include/stb.
target_include_directories(kelvane_deps INTERFACE /usr/include/stb ${KV_SDL2_INCLUDE_DIRS})
target_compile_options(kelvane_deps INTERFACE ${KV_SDL2_CFLAGS_OTHER})
