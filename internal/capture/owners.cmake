# Port owners and process matching: portable matching and the cached owner table, plus the
# platform's socket tables and process paths (owners_linux.cpp here).
vb_library(vb_capture_owners
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/owners.cpp ${CMAKE_CURRENT_LIST_DIR}/owners_linux.cpp
  DEPS vb_core)
vb_test(capture_owners_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/owners_test.cpp
  DEPS vb_capture_owners)
