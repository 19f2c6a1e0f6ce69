# vorna-backend under load on loopback: sign-ins with the real Argon2id cost, ticket requests per
# second, and the latency spread of /api/ticket under 50 concurrent clients.
add_executable(backend_bench ${CMAKE_CURRENT_LIST_DIR}/backend_bench.cpp)
target_link_libraries(backend_bench PRIVATE vb_backend)
