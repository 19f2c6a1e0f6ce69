# vorna-backend over HTTPS across namespaces: accounts, codes from the outbox, the device policy,
# game traffic through vorna-exit on the tickets it issues.
find_package(CURL REQUIRED)
vb_test(netns_backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp
  DEPS vb_netns_testlib vb_ticket nlohmann_json::nlohmann_json CURL::libcurl LABELS netns)
if(TARGET netns_backend_test)
  add_dependencies(netns_backend_test vorna-backend vorna-exit vorna-probe)
endif()
