# The WHIP client, on libcurl through the shared net module.
pkg_check_modules(ORVEL_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
orvel_library(orvel_whip
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whip.cpp ${CMAKE_CURRENT_LIST_DIR}/whip_link.cpp
          ${CMAKE_CURRENT_LIST_DIR}/whip_policy.cpp
  DEPS orvel_core orvel_net orvel_rtc_parts PkgConfig::ORVEL_LIBCURL)
