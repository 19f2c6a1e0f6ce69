vb_test(netns_smoke_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smoke_test.cpp
  DEPS vb_netns_testlib LABELS netns)
