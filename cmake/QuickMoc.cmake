# moc follows every #include of a header it reads, into the compiler's own
# folders too (the standard library's, /usr/include): there it spends five
# sixths of its time, for the same output, since what it looks for (the Qt
# macros, the project's classes) is in Qt's and the project's headers. The
# targets' moc runs go through a wrapper that leaves those folders out.
# Call at the end of the top folder, once every target is made.
option(DROVANA_QUICK_MOC "Run moc without the compiler's own include folders" ON)
function(drovana_quick_moc)
  if(NOT DROVANA_QUICK_MOC OR NOT TARGET Qt6::moc OR NOT CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    return()
  endif()
  get_target_property(moc Qt6::moc IMPORTED_LOCATION)
  if(NOT moc)
    return()
  endif()
  set(patterns)
  foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
    string(APPEND patterns "|'-I${dir}'")
  endforeach()
  string(SUBSTRING "${patterns}" 1 -1 patterns)
  set(wrapper ${PROJECT_BINARY_DIR}/moc-without-compiler-folders)
  file(CONFIGURE OUTPUT ${wrapper} CONTENT [=[#!/bin/sh
# Runs moc without the compiler's own include folders (cmake/QuickMoc.cmake).
for argument do
  shift
  case "$argument" in
    @patterns@) ;;
    *) set -- "$@" "$argument" ;;
  esac
done
exec '@moc@' "$@"
]=] @ONLY)
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(automoc ${target} AUTOMOC)
      if(automoc)
        set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${wrapper})
      endif()
    endforeach()
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
endfunction()
