# The animated WebP fixture needs libwebpmux, which only the tests link.
pkg_check_modules(KV_WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
foreach(program test_textures_unit test_textures_gl test_textures_e2e)
  if(TARGET ${program})
    target_link_libraries(${program} PRIVATE PkgConfig::KV_WEBPMUX)
  endif()
endforeach()
