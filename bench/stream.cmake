# Encrypted stream throughput on loopback next to plain TCP.
vb_bench(stream_bench stream_bench.cpp)
target_link_libraries(stream_bench PRIVATE vb_protocol vb_net vb_testutil)
