# Capture under a desktop's load (bench/capture_load.sh): the programs that stand for everything
# around the game — many idle sockets, new sockets and connections every moment.
add_executable(capture_load_gen ${CMAKE_CURRENT_LIST_DIR}/capture_load_gen.cpp)
