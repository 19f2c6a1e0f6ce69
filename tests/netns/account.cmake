# The signed-in program across namespaces: VornaBoost --headless with vorna-backend on the
# client's loopback, a vorna-exit that opens the backend's tickets, and a game server.
if(TARGET VornaBoost AND TARGET vb_shell_beast)
  vb_test(netns_account_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
    DEPS vb_netns_testlib vb_shell_beast vb_testutil nlohmann_json::nlohmann_json LABELS netns)
  if(TARGET netns_account_test)
    add_dependencies(netns_account_test VornaBoost vorna-backend vorna-exit vorna-testsrv)
  endif()
endif()
