# The publisher: pure RTP/health pieces first (no outside dependencies, unit-tested alone), then the
# session and its media tasks on top of the WHIP client, the WebRTC layer, capture and the encoders.
orvel_library(orvel_publisher_media
  SOURCES rtp_packet.cpp rtp_payloader.cpp stream_counters.cpp health.cpp adaptive_rate.cpp
  DEPS orvel_core)

orvel_library(orvel_publisher
  SOURCES gathered_candidates.cpp media_tasks.cpp publisher_session.cpp trickle.cpp
  DEPS orvel_publisher_media orvel_whip orvel_rtc orvel_capture orvel_opus orvel_presets)
