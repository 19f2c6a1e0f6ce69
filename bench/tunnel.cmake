# Tunnel benchmarks: the per-datagram cost of Client::Send (allocations included), and the
# plain-UDP echo tool that bench/tunnel_e2e.sh uses for its baseline measurements.
vb_bench(tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
target_link_libraries(tunnel_bench PRIVATE vb_tunnel vb_relay vb_tunneltest vb_testutil)

add_executable(tunnel_udp_echo ${CMAKE_CURRENT_LIST_DIR}/tunnel_udp_echo.cpp)
target_link_libraries(tunnel_udp_echo PRIVATE vb_meter vb_tunnel)
