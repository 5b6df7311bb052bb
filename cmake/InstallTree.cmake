# The install tree: `cmake --install <build> --prefix P` makes P/Drovana.app and
# nothing else. The tree can be moved as a whole: the application finds
# libDrovana beside it through its RUNPATH, and the launcher finds the tree from
# its own location.
set(DROVANA_TREE Drovana.app)

set_target_properties(Drovana PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
# The program loads libDrovana from its tree even before its code calls into
# it: the toolchain links with --as-needed, which would drop the library.
target_link_libraries(Drovana PRIVATE -Wl,--push-state,--no-as-needed DrovanaLib -Wl,--pop-state)
install(TARGETS Drovana RUNTIME DESTINATION ${DROVANA_TREE}/bin)
install(TARGETS DrovanaLib LIBRARY DESTINATION ${DROVANA_TREE}/lib)
install(TARGETS DrovanaLauncher RUNTIME DESTINATION ${DROVANA_TREE}/LoginItems)

# The application's own icon, the one its windows carry.
set(DROVANA_ICON_DIR ${DROVANA_TREE}/share/icons/hicolor/64x64/apps)
install(FILES ${PROJECT_SOURCE_DIR}/Drovana/resources/Common/DrovanaIcon.png
        DESTINATION ${DROVANA_ICON_DIR} RENAME drovana.png)

# The desktop entry names the installed program and icon by absolute path, so
# it is written at install time, when the prefix is known.
install(CODE "
  set(DROVANA_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/Drovana/desktop/Drovana.desktop.in\")
  set(DROVANA_TREE \"${DROVANA_TREE}\")
  set(DROVANA_ICON_DIR \"${DROVANA_ICON_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/WriteDesktopEntry.cmake\")
")
