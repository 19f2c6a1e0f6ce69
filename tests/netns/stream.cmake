# Encrypted TCP streams end to end across namespaces: vorna-probe --stream -> (vorna-exit
# forwarder) -> vorna-exit -> vorna-testsrv --tcp-echo. Needs the three programs beside the test.
vb_test(netns_stream_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
  DEPS vb_netns_testlib nlohmann_json::nlohmann_json LABELS netns)
if(TARGET netns_stream_test)
  add_dependencies(netns_stream_test vorna-exit vorna-probe vorna-testsrv)
endif()
