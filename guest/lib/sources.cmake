# The library's sources, for programs that compile them in directly.
set(KELVANE_GUEST_LIB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KELVANE_GUEST_LIB_SOURCES kernel.S gpu.c spu.c pad.c card.c card_file.c cd.c mdec.c fixed.c ot.c prim.c)
list(TRANSFORM KELVANE_GUEST_LIB_SOURCES PREPEND ${KELVANE_GUEST_LIB_DIR}/ OUTPUT_VARIABLE KELVANE_GUEST_LIB_PATHS)
# Wrappers of the kernel functions beyond kernel.S, for programs that call the
# rest of the kernel's tables (the demo links only kernel.S).
set(KELVANE_GUEST_LIB_KERNEL_MORE ${KELVANE_GUEST_LIB_DIR}/kernel_libc.S ${KELVANE_GUEST_LIB_DIR}/kernel_system.S)
