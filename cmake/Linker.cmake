# The tree links many test programs, each with the library's objects and
# their debug information; GNU ld spends most of a build's link time on
# them. mold (or lld) does the same links several times faster.
if(NOT DROVANA_FAST_LINKER)
  return()
endif()
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} DROVANA_LINKER_${linker})
  if(DROVANA_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    message(STATUS "Linking with ${linker}")
    break()
  endif()
endforeach()
