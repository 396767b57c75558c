# The WHIP client and the URL helpers it shares with the publisher (libcurl for both).
pkg_check_modules(ORVEL_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
orvel_library(orvel_whip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whip.cpp ${CMAKE_CURRENT_LIST_DIR}/url.cpp
          ${CMAKE_CURRENT_LIST_DIR}/whip_link.cpp
  DEPS orvel_core orvel_rtc_parts PkgConfig::ORVEL_LIBCURL)
