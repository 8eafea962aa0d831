# Path resolution tests (drive letters, separators, names without regard to case). Included by
# the engine's test list after the parvex_engine target exists.
if(NOT TARGET paths_test)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(paths_test ${CMAKE_CURRENT_LIST_DIR}/paths_test.cc)
  target_link_libraries(paths_test PRIVATE parvex_engine GTest::gtest_main)
  gtest_discover_tests(paths_test)
endif()
