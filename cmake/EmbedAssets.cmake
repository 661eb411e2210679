# Packs the page files (brotli, with their script hashes), the scripts
# injected into every page and the icons into one generated source, rebuilt
# whenever one of them changes.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc libcrypto)
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)

# The page's modules: every ui/*.js, in name order (their hashes follow it).
file(GLOB MOSSGROVE_UI_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*.js)
list(SORT MOSSGROVE_UI_SCRIPTS)
set(MOSSGROVE_UI_FILES
  /index.html ${CMAKE_SOURCE_DIR}/ui/index.html
  /styles.css ${CMAKE_SOURCE_DIR}/ui/styles.css)
foreach(_js ${MOSSGROVE_UI_SCRIPTS})
  get_filename_component(_name ${_js} NAME)
  list(APPEND MOSSGROVE_UI_FILES /${_name} ${_js})
endforeach()
set(MOSSGROVE_PAGE_SCRIPTS
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts/core.js
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts/autostart.js
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts/dialog.js
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts/notification.js
  ${CMAKE_SOURCE_DIR}/src/shell/page_scripts/updater.js)
file(GLOB MOSSGROVE_ICON_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/icons/*.png ${CMAKE_SOURCE_DIR}/data/icons/*.rgba)

set(_embed_args)
set(_embed_deps)
list(LENGTH MOSSGROVE_UI_FILES _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET MOSSGROVE_UI_FILES ${i} _key)
  list(GET MOSSGROVE_UI_FILES ${j} _path)
  list(APPEND _embed_args --asset "${_key}=${_path}")
  list(APPEND _embed_deps ${_path})
endforeach()
foreach(_script ${MOSSGROVE_PAGE_SCRIPTS})
  list(APPEND _embed_args --script ${_script})
  list(APPEND _embed_deps ${_script})
endforeach()
foreach(_icon ${MOSSGROVE_ICON_FILES})
  get_filename_component(_name ${_icon} NAME)
  list(APPEND _embed_args --blob "${_name}=${_icon}")
  list(APPEND _embed_deps ${_icon})
endforeach()

set(MOSSGROVE_EMBEDDED_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${MOSSGROVE_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${MOSSGROVE_EMBEDDED_SOURCE} ${_embed_args}
  DEPENDS embed_assets ${_embed_deps}
  COMMENT "Embedding the page files, page scripts and icons"
  VERBATIM)
