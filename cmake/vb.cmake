# Helpers shared by every package folder.
#   vb_library(name SOURCES ... [DEPS ...])     static library, includes from the repo root
#   vb_test(name SOURCES ... [DEPS ...] [LABELS ...])  GoogleTest binary registered with ctest
#   vb_fuzz(name SOURCES ... [DEPS ...])        libFuzzer target, only with VB_FUZZ
function(vb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

function(vb_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(VB_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # Most of an optimised build's time went into optimising the test files themselves (GoogleTest
  # macros expand into large bodies): -Og cuts a test file's compile by about 40 %. The code under
  # test keeps the build's level; the sanitizer builds (-O0) are unchanged.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  # Namespace tests share the machine's iptables, kernel queues and CPU with each other: run
  # them one at a time so timing-sensitive checks are not starved by a neighbour.
  set(serial FALSE)
  if("netns" IN_LIST labels)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial})
endfunction()

function(vb_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VB_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # `fuzzers` builds every fuzz target and only what they need.
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
