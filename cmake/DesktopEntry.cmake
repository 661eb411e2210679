# Run by `cmake --install`: writes the menu entry data/mossgrove.desktop into
# share/applications/ with its Exec line starting the installed program by
# its full path, quoted the way desktop entries require (a backslash before
# " ` $ and \ inside the quotes, then every backslash doubled again, as in any
# string value of the file).

set(_bin "${MOSSGROVE_INSTALL_BINDIR}/mossgrove")
if(NOT IS_ABSOLUTE "${_bin}")
  set(_bin "${CMAKE_INSTALL_PREFIX}/${_bin}")
endif()
set(_quoted "${_bin}")
string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
string(REPLACE "`" "\\`" _quoted "${_quoted}")
string(REPLACE "$" "\\$" _quoted "${_quoted}")
set(_quoted "\"${_quoted}\"")
string(REPLACE "\\" "\\\\" _quoted "${_quoted}")

file(READ "${MOSSGROVE_SOURCE_DIR}/data/mossgrove.desktop" _text)
# The replacement of a regular expression reads backslashes once more.
string(REPLACE "\\" "\\\\" _replacement "${_quoted}")
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${_replacement}" _text "${_text}")
set(_out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${MOSSGROVE_INSTALL_DATADIR}/applications/mossgrove.desktop")
get_filename_component(_dir "${_out}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
message(STATUS "Installing: ${_out}")
file(WRITE "${_out}" "${_text}")
