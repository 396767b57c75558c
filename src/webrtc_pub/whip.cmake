# The WHIP client and the URL helpers it shares with the publisher (libcurl for both).
pkg_check_modules(ORVEL_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
orvel_library(orvel_whip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whip.cpp ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  DEPS orvel_core PkgConfig::ORVEL_LIBCURL)
