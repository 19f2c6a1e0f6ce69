# Diversion: filter evaluation per packet (Google Benchmark), and packets per second through a
# real NFQUEUE handle in network namespaces (root; run bin/windivert_e2e by hand).
vb_bench(windivert_bench ${CMAKE_CURRENT_LIST_DIR}/windivert_bench.cpp)
target_link_libraries(windivert_bench PRIVATE vb_windivert)
add_executable(windivert_e2e ${CMAKE_CURRENT_LIST_DIR}/windivert_e2e.cpp)
target_link_libraries(windivert_e2e PRIVATE vb_windivert vb_netns_testlib)
