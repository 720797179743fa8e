# Helpers shared by the black-box tests: starting programs and reading their
# output (child_process), and a virtual X display of a test's own
# (virtual_display). Included by every test folder that uses them; the
# library is defined by the first one.
if(NOT TARGET gapbird_test_support)
  add_library(gapbird_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/virtual_display.cpp)
  target_include_directories(gapbird_test_support PUBLIC ${PROJECT_SOURCE_DIR})
endif()
