# Writes the menu entry `template` to `out` with its Exec line starting
# `program`: the path quoted the way desktop entries require (a backslash
# before " ` $ and \ inside the quotes), then every backslash doubled again,
# as in any string value of the file.
function(mossgrove_write_desktop_entry template program out)
  set(_quoted "${program}")
  string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
  string(REPLACE "\"" "\\\"" _quoted "${_quoted}")
  string(REPLACE "`" "\\`" _quoted "${_quoted}")
  string(REPLACE "$" "\\$" _quoted "${_quoted}")
  set(_quoted "\"${_quoted}\"")
  string(REPLACE "\\" "\\\\" _quoted "${_quoted}")
  file(READ "${template}" _text)
  string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${_quoted}" _text "${_text}")
  get_filename_component(_dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  message(STATUS "Installing: ${out}")
  file(WRITE "${out}" "${_text}")
endfunction()
