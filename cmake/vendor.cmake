# Third-party browser assets from node_modules (installed by scripts/setup), served by
# brackenfold itself under /vendor/ so the page needs no other host.
set(BF_NM ${CMAKE_SOURCE_DIR}/node_modules)
set(BF_VENDOR_FILES)
foreach(pair
    "vendor/xterm.js=${BF_NM}/@xterm/xterm/lib/xterm.js"
    "vendor/xterm.css=${BF_NM}/@xterm/xterm/css/xterm.css"
    "vendor/addon-fit.js=${BF_NM}/@xterm/addon-fit/lib/addon-fit.js"
    "vendor/fonts/ibm-plex-sans-400.woff2=${BF_NM}/@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-400-normal.woff2"
    "vendor/fonts/ibm-plex-sans-500.woff2=${BF_NM}/@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-500-normal.woff2"
    "vendor/fonts/ibm-plex-sans-600.woff2=${BF_NM}/@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-600-normal.woff2"
    "vendor/fonts/ibm-plex-sans-700.woff2=${BF_NM}/@fontsource/ibm-plex-sans/files/ibm-plex-sans-latin-700-normal.woff2")
  string(REGEX REPLACE "^[^=]*=" "" f "${pair}")
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "missing ${f}: run scripts/setup (npm ci)")
  endif()
  list(APPEND BF_VENDOR_FILES "${pair}")
endforeach()
