# The command dispatcher and the stream commands; no GTK here, so the command line and the tests
# use the very same path as the window.
orvel_library(orvel_commands_core
  SOURCES dispatcher.cpp stream_commands.cpp
  DEPS orvel_core orvel_presets)
