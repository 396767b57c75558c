/*
 * Exercises the log filter and the written line. A filter string is parsed by init_with() into
 * state that the later enabled(), info() and debug() calls consult, so each test sets its filter
 * first. Output is observed in two ways, through the captured stderr and through a Capture object.
 */
#include "core/log.h"

#include <gtest/gtest.h>

using namespace orvel::log;

struct FilterCase {
    const char* filter;
    std::string_view target;
    Level level;
    bool enabled;
};

// Rows that hold the same two directives in opposite order expect the same answer: the longer
// matching prefix decides, not the position. An empty filter lets Info through and stops Debug.
TEST(Log, FilterDirectivesPickMostSpecificPrefix) {
    const FilterCase cases[] = {
        {"", target::whip, Level::Info, true},
        {"", target::whip, Level::Debug, false},
        {"warn", target::capture, Level::Info, false},
        {"warn", target::capture, Level::Error, true},
        {"orvelstream_lib::webrtc_pub=debug", target::whip, Level::Debug, true},
        {"orvelstream_lib::webrtc_pub=debug", target::capture, Level::Debug, false},
        {"orvelstream_lib=error,orvelstream_lib::capture::win=trace", target::audio, Level::Trace, true},
        {"orvelstream_lib=error,orvelstream_lib::capture::win=trace", target::opus, Level::Warn, false},
        {"orvelstream_lib::capture::win=trace,orvelstream_lib=error", target::audio, Level::Trace, true},
        {"off", target::whip, Level::Error, false},
        {"debug, orvelstream_lib::webrtc_pub::whip = off", target::whip, Level::Error, false},
        {"debug, orvelstream_lib::webrtc_pub::whip = off", target::webrtc_pub, Level::Debug, true},
    };
    for (const auto& c : cases) {
        init_with(c.filter, "never");
        EXPECT_EQ(enabled(c.target, c.level), c.enabled) << "filter '" << c.filter << "' target " << c.target;
    }
    // The filter outlives the test, so the default is put back for whichever test runs next.
    init_with("", "never");
}

TEST(Log, MalformedDirectiveIsIgnoredNotFatal) {
    testing::internal::CaptureStderr();
    // Two bad directives, an unknown level and an empty target, surround nothing useful; the last
    // one, warn, is valid. Both bad ones must be named on stderr while warn still takes effect.
    init_with("orvelstream_lib=loud,=debug,warn", "never");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("orvelstream_lib=loud"), std::string::npos);
    EXPECT_NE(err.find("=debug"), std::string::npos);
    EXPECT_FALSE(enabled(target::whip, Level::Info));  // the good directive still applies
    EXPECT_TRUE(enabled(target::whip, Level::Warn));
    init_with("", "never");
}

TEST(Log, LineShowsLevelTargetAndMessage) {
    init_with("", "never");
    // Has to exist before the lines are logged in order to see them.
    Capture capture;
    testing::internal::CaptureStderr();
    info(target::webrtc_pub, "[OrvelStream] hello {}", 42);
    debug(target::webrtc_pub, "hidden");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("info"), std::string::npos);
    EXPECT_NE(err.find("orvelstream_lib::webrtc_pub: [OrvelStream] hello 42"), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    // Exactly one match, so a line delivered twice would fail too.
    EXPECT_EQ(capture.count("[OrvelStream] hello 42"), 1u);
    EXPECT_FALSE(capture.contains("hidden"));
}
