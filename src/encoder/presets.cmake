# Quality presets and the output-size rule; read by the stream commands, the publisher and capture.
orvel_library(orvel_presets
  SOURCES quality.cpp
  DEPS orvel_core)
