# Every library the runtime links, found once and bundled into one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_PKG REQUIRED IMPORTED_TARGET
  sdl2 zlib liblzma libzstd flac libwebp libxxhash libunwind-generic)
find_package(fmt REQUIRED)
find_package(toml11 REQUIRED)

add_library(kelvane_deps INTERFACE)
target_link_libraries(kelvane_deps INTERFACE
  PkgConfig::KV_PKG fmt::fmt toml11::toml11 Threads::Threads ${CMAKE_DL_LIBS})
# stb headers live in /usr/include/stb.
target_include_directories(kelvane_deps INTERFACE /usr/include/stb)
