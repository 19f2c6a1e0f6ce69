# The capture end to end across namespaces: vorna-boostctl (a real boost session on the NFQUEUE
# driver) with a game program on the client, vorna-exit relays and a server; split routing over
# two exits.
vb_test(netns_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  DEPS vb_netns_testlib vb_capture vb_testutil nlohmann_json::nlohmann_json LABELS netns)
if(TARGET netns_capture_test)
  add_dependencies(netns_capture_test vorna-boostctl vorna-exit vorna-testsrv)
endif()
