# The tunnel end to end across namespaces: vorna-probe -> (vorna-exit forwarder) -> vorna-exit
# -> an echo server. Needs the two programs built beside the test.
vb_test(netns_tunnel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_test.cpp
  DEPS vb_netns_testlib vb_tunneltest nlohmann_json::nlohmann_json LABELS netns)
if(TARGET netns_tunnel_test)
  add_dependencies(netns_tunnel_test vorna-exit vorna-probe)
endif()
