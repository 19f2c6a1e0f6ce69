# A dead exit never strands the game: VornaBoost signed in to vorna-backend, a group of two
# vorna-exit nodes that the test freezes and thaws, and a game echoed behind them.
if(TARGET VornaBoost AND TARGET vb_shell_beast)
  vb_test(netns_failover_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failover_test.cpp
    DEPS vb_netns_testlib vb_shell_beast vb_testutil nlohmann_json::nlohmann_json LABELS netns)
  if(TARGET netns_failover_test)
    add_dependencies(netns_failover_test VornaBoost vorna-backend vorna-exit vorna-testsrv)
  endif()
endif()
