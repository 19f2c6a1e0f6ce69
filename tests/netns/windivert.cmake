# Packet diversion over NFQUEUE inside network namespaces of the tests' own.
if(VB_FUZZ)
  return()
endif()
add_executable(windivert_netns_holder ${CMAKE_CURRENT_LIST_DIR}/windivert_holder.cpp)
target_link_libraries(windivert_netns_holder PRIVATE vb_windivert)
vb_test(netns_windivert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/windivert_test.cpp
  DEPS vb_netns_testlib vb_windivert vb_tunnel LABELS netns)
add_dependencies(netns_windivert_test windivert_netns_holder)
