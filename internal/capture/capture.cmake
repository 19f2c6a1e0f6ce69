# The capturer: UDP diversion and reinjection, the DNS branch, TCP redirection and its proxy.
vb_library(vb_capture
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capturer.cpp ${CMAKE_CURRENT_LIST_DIR}/awake.cpp ${CMAKE_CURRENT_LIST_DIR}/redirect.cpp
          ${CMAKE_CURRENT_LIST_DIR}/filters.cpp
          ${CMAKE_CURRENT_LIST_DIR}/firewall_linux.cpp
  DEPS vb_capture_packets vb_capture_owners vb_windivert vb_net vb_protocol)
vb_test(capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capturer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/awake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/redirect_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/filters_test.cpp ${CMAKE_CURRENT_LIST_DIR}/firewall_test.cpp
  DEPS vb_capture vb_testutil)
