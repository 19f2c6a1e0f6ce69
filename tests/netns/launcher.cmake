# The launcher service with real users and processes: VornaBoost --service on a test root, a
# member and a non-member of its group asking it, the member's copy boosting a game through a
# vorna-exit relay.
if(TARGET VornaBoost AND TARGET vb_shell_beast)
  vb_test(netns_launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp
    DEPS vb_netns_testlib vb_shell_beast nlohmann_json::nlohmann_json LABELS netns)
  if(TARGET netns_launcher_test)
    add_dependencies(netns_launcher_test VornaBoost vorna-exit vorna-testsrv)
  endif()
endif()
