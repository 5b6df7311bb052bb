# Read by ctest before the entries that gtest_discover_tests makes for each
# case. Its module gives every entry a SKIP_REGULAR_EXPRESSION that finds
# gtest's "[  SKIPPED ]" line, and an output that matches counts as a skip
# whatever the program's status: a skip that is a fault (DROVANA_NO_SKIP=1),
# whose program ends with 1, would pass as skipped. ctest adds each value of
# that property to the last, so it cannot be replaced afterwards: here the
# module's own value is left out as it is set. The entries tell a skip by
# their status instead (SKIP_RETURN_CODE, tests/CMakeLists.txt).
#
# ctest keeps one set of commands for every folder it reads after this one,
# so the replacement below serves every entry from here on: each argument
# must reach the real command as it came, a list value ("unit;case") as one
# value, or the property names and values after it would pair up wrongly.
if(NOT DEFINED DROVANA_SKIPS_BY_STATUS)
  set(DROVANA_SKIPS_BY_STATUS 1)
  function(set_tests_properties)
    set(call "_set_tests_properties(")
    set(leave_out -1)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 0 ${last})
      if(i EQUAL leave_out)
        continue()
      endif()
      if(ARGV${i} STREQUAL "SKIP_REGULAR_EXPRESSION" AND i LESS last)
        math(EXPR value "${i} + 1")
        if(ARGV${value} STREQUAL "\\[  SKIPPED \\]")
          set(leave_out ${value})
          continue()
        endif()
      endif()
      string(APPEND call " [==[${ARGV${i}}]==]")
    endforeach()
    cmake_language(EVAL CODE "${call})")
  endfunction()
endif()
