# The debug server's end-to-end run: kelvane-run on the demo with
# --debug-port, driven through the kelvane-dbg client.
if(TARGET test_tools_e2e)
  add_dependencies(test_tools_e2e kelvane-dbg)
  target_compile_definitions(test_tools_e2e PRIVATE KELVANE_DBG_PROGRAM="$<TARGET_FILE:kelvane-dbg>")
endif()

# The core-command run reads the demo's function addresses from its ELF.
if(TARGET test_tools_e2e AND TARGET demo_exe AND KELVANE_MIPS_NM)
  get_target_property(kelvane_dbg_demo_elf demo_exe KELVANE_ELF)
  target_compile_definitions(test_tools_e2e PRIVATE KELVANE_DEMO_ELF="${kelvane_dbg_demo_elf}"
    KELVANE_MIPS_NM="${KELVANE_MIPS_NM}")
endif()

# The OpenGL run of kelvane-run needs a display: it starts under xvfb-run.
if(TARGET test_tools_e2e AND XVFB_RUN)
  target_compile_definitions(test_tools_e2e PRIVATE KELVANE_XVFB_RUN="${XVFB_RUN}"
    KELVANE_LSAN_GL_SUPP="${CMAKE_CURRENT_SOURCE_DIR}/lsan_gl.supp")
endif()
