// Named threads: the kernel keeps the first 15 characters of the name, and a thread that cannot be
// started is an error value, not an exception.
#include "core/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

using namespace orvel;

namespace {

std::string name_seen_by_the_kernel(const char* name) {
    std::string seen;
    auto thread = start_named_thread(name, [&seen] {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    });
    EXPECT_TRUE(thread.ok()) << thread.error().full_text();
    if (thread.ok()) thread->join();
    return seen;
}

TEST(NamedThread, TheKernelKeepsTheFirstFifteenCharacters) {
    const std::pair<const char*, const char*> cases[] = {
        {"orvelstream-pw", "orvelstream-pw"},       {"orvelstream-ask", "orvelstream-ask"},
        {"orvelstream-rtcp", "orvelstream-rtc"},    {"orvelstream-video", "orvelstream-vid"},
        {"orvelstream-caploop", "orvelstream-cap"},
    };
    for (const auto& [name, seen] : cases) EXPECT_EQ(name_seen_by_the_kernel(name), seen) << name;
}

TEST(NamedThread, NamesTheCallingThread) {
    std::string seen;
    std::thread([&seen] {
        set_current_thread_name("orvelstream-work");
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen = buf;
    }).join();
    EXPECT_EQ(seen, "orvelstream-wor");
}

}  // namespace
