# The key-value store on its own: the screen cast keeps the user's screen choice in it too.
orvel_library(orvel_kv_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kv_store.cpp
  DEPS orvel_core orvel_commands_core)
# Tray and permission commands: plain C++, no toolkit, so they test without a display.
orvel_library(orvel_desktop_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
  DEPS orvel_core orvel_commands_core orvel_kv_store orvel_capture_parts)
