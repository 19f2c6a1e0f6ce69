# Stream throughput through the exit (in-process StreamRelay) next to plain TCP, one run.
vb_bench(stream_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/stream_e2e_bench.cpp)
target_link_libraries(stream_e2e_bench PRIVATE vb_meter vb_relay vb_tunneltest vb_testutil)
