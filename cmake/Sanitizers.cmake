# Sanitizer builds apply to every target of the tree (library, tools, tests).
if(DROVANA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DROVANA_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage for every object the targets reach; the sanitizers catch what
  # the inputs break.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' reports use the line tables alone; full debug information
  # costs a fifth of the compile time of every object (-g brings it back).
  set(DROVANA_FUZZ_DEBUG_INFO -gline-tables-only CACHE STRING "Debug information option of the fuzz build")
  if(DROVANA_FUZZ_DEBUG_INFO)
    add_compile_options(${DROVANA_FUZZ_DEBUG_INFO})
  endif()
  # -O1 runs the targets' inputs about as fast as the build type's -O2 (the
  # sanitizers' checks and allocator take most of each input's time) and
  # compiles the whole fuzz build in some 8% less time. Empty keeps the
  # build type's.
  set(DROVANA_FUZZ_OPTIMIZATION -O1 CACHE STRING "Optimisation option of the fuzz build's objects")
  if(DROVANA_FUZZ_OPTIMIZATION)
    add_compile_options(${DROVANA_FUZZ_OPTIMIZATION})
  endif()
endif()
if(DROVANA_ASAN AND DROVANA_TSAN)
  message(FATAL_ERROR "DROVANA_ASAN and DROVANA_TSAN cannot be combined")
endif()
if(DROVANA_ASAN)
  # The library's objects at -O1 (applied by the top folder once they are
  # made), as AddressSanitizer's guide advises for speed: the tests spend
  # most of their time in the library's code, and with it at the Debug
  # build's -O0 the sanitizer phase's tests took 228 processor-seconds
  # against 199, for no more compile time. The tests' own code keeps the
  # build type's. Empty: the library keeps it too.
  set(DROVANA_ASAN_LIBRARY_OPTIMIZATION -O1 CACHE STRING "Optimisation option of the library's objects in the sanitizer build")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every test case is a process of its own. A position-independent
  # sanitized program relocates the sanitizers' tables of every object at
  # each start (close to a million entries, a third of its start-up); a
  # program at a fixed address has them resolved when it is linked.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(DROVANA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
