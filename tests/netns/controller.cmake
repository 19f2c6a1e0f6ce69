# The desktop program end to end across namespaces: VornaBoost --headless on the client, driven
# through its bridge like the page, boosting a game through a vorna-exit relay to a server.
if(TARGET VornaBoost AND TARGET vb_shell_beast)
  vb_test(netns_controller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
    DEPS vb_netns_testlib vb_shell_beast vb_testutil nlohmann_json::nlohmann_json LABELS netns)
  if(TARGET netns_controller_test)
    add_dependencies(netns_controller_test VornaBoost vorna-exit vorna-testsrv)
  endif()
endif()
