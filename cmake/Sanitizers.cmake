if(KELVANE_SANITIZE)
  set(KELVANE_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
  add_compile_options(${KELVANE_SAN_FLAGS})
  add_link_options(${KELVANE_SAN_FLAGS})
endif()
