# Read by ctest before the entries that gtest_discover_tests makes for each
# case. Its module gives every entry a SKIP_REGULAR_EXPRESSION that finds
# gtest's "[  SKIPPED ]" line, and an output that matches counts as a skip
# whatever the program's status: a skip that is a fault (DROVANA_NO_SKIP=1),
# whose program ends with 1, would pass as skipped. ctest adds each value of
# that property to the last, so it cannot be replaced afterwards: here the
# module's own value is left out as it is set. The entries tell a skip by
# their status instead (SKIP_RETURN_CODE, tests/CMakeLists.txt).
if(NOT DEFINED DROVANA_SKIPS_BY_STATUS)
  set(DROVANA_SKIPS_BY_STATUS 1)
  # An entry's properties may hold empty values: the list is taken as it is.
  cmake_policy(VERSION 3.16)
  function(set_tests_properties)
    set(arguments "${ARGN}")
    list(FIND arguments SKIP_REGULAR_EXPRESSION at)
    if(NOT at EQUAL -1)
      math(EXPR value "${at} + 1")
      list(GET arguments ${value} pattern)
      if(pattern STREQUAL "\\[  SKIPPED \\]")
        list(REMOVE_AT arguments ${value})
        list(REMOVE_AT arguments ${at})
      endif()
    endif()
    _set_tests_properties(${arguments})
  endfunction()
endif()
