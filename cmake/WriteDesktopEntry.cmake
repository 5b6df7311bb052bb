# Runs at install time (included by the install script): writes
# <tree>/share/applications/Drovana.desktop from its template with Exec and
# Icon naming the installed files by absolute path.

# Quotes a path as one Exec argument, then escapes it as a string value:
# inside the quotes " ` $ \ take a backslash; the string layer doubles every
# backslash and spells out line breaks and tabs.
function(drovana_desktop_quote out path)
  string(REPLACE "\\" "\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  set(${out} "\"${quoted}\"" PARENT_SCOPE)
endfunction()

function(drovana_desktop_escape out value)
  string(REPLACE "\\" "\\\\" escaped "${value}")
  string(REPLACE "\n" "\\n" escaped "${escaped}")
  string(REPLACE "\r" "\\r" escaped "${escaped}")
  string(REPLACE "\t" "\\t" escaped "${escaped}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

# Where the tree will be used (without DESTDIR, which only stages the files).
get_filename_component(drovana_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(drovana_tree "${drovana_prefix}/${DROVANA_TREE}")

drovana_desktop_quote(drovana_exec "${drovana_tree}/bin/Drovana")
drovana_desktop_escape(DROVANA_DESKTOP_EXEC "${drovana_exec}")
drovana_desktop_escape(DROVANA_DESKTOP_ICON "${drovana_prefix}/${DROVANA_ICON_DIR}/drovana.png")

file(READ "${DROVANA_DESKTOP_TEMPLATE}" drovana_template)
string(CONFIGURE "${drovana_template}" drovana_entry @ONLY)
set(drovana_entry_file "$ENV{DESTDIR}${drovana_tree}/share/applications/Drovana.desktop")
message(STATUS "Installing: ${drovana_entry_file}")
file(WRITE "${drovana_entry_file}" "${drovana_entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${drovana_entry_file}")
