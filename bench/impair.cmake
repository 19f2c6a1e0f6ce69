# The impairment forwarder's per-datagram cost (bench/impair_e2e.sh uses the forwarder itself).
vb_bench(impair_bench ${CMAKE_CURRENT_LIST_DIR}/impair_bench.cpp)
target_link_libraries(impair_bench PRIVATE vb_impair)
