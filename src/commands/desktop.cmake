# Tray, key-value and permission commands: plain C++, no toolkit, so they test without a display.
orvel_library(orvel_desktop_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_commands.cpp
          ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  DEPS orvel_core orvel_commands_core orvel_storage orvel_capture_parts)
