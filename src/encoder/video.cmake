# H.264 encoder on libavcodec and the BGRA -> NV12 converter.
pkg_check_modules(ORVEL_LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)

orvel_library(orvel_video_encoder
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/annexb.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_converter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_convert_portable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nv12_convert_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h264_encoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/h264_level.cpp
    ${CMAKE_CURRENT_LIST_DIR}/picture_repeater.cpp
  DEPS orvel_core PkgConfig::ORVEL_LIBAV)
# Only the AVX2 kernel may use AVX2 instructions; it runs after a CPU check.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nv12_convert_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
endif()
