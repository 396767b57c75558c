# The Opus encoder of the system audio, on libopus.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
orvel_library(orvel_opus
  SOURCES opus_encoder.cpp
  DEPS orvel_core orvel_presets PkgConfig::OPUS)
