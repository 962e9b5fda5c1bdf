# The debug server's end-to-end run: kelvane-run on the demo with
# --debug-port, driven through the kelvane-dbg client.
if(TARGET test_tools_e2e)
  add_dependencies(test_tools_e2e kelvane-dbg)
  target_compile_definitions(test_tools_e2e PRIVATE KELVANE_DBG_PROGRAM="$<TARGET_FILE:kelvane-dbg>")
endif()
