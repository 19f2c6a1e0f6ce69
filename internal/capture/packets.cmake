vb_library(vb_capture_packets
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet.cpp ${CMAKE_CURRENT_LIST_DIR}/dns.cpp
          ${CMAKE_CURRENT_LIST_DIR}/nat.cpp
  DEPS vb_core vb_net)
vb_test(capture_packets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packet_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dns_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/nat_test.cpp
  DEPS vb_capture_packets)
vb_fuzz(fuzz_capture_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_packets.cpp DEPS vb_capture_packets)
