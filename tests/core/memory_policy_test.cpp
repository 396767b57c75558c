#include "core/memory_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// A stream's threads allocate large buffers and free them when the stream stops; the next
// stream's threads do the same. What was freed must go back to the system, not stay in the
// threads' heaps for the rest of the process.
TEST(MemoryPolicy, LargeBuffersFreedByAThreadAreNotKeptInItsHeap) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for malloc";
#endif
    orvel::return_large_buffers_to_the_system();
    constexpr size_t kBlock = 4 << 20;  // a 1080p picture and then some
    size_t kept_before = 0, kept_after = 0;
    std::thread([&] {
        kept_before = mallinfo2().fordblks;
        for (int stream = 0; stream < 3; ++stream) {
            // volatile: the compiler may otherwise drop an allocation that is only freed
            void* volatile block = std::malloc(kBlock);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, kBlock);
            std::free(block);
        }
        kept_after = mallinfo2().fordblks;
    }).join();
    EXPECT_LT(kept_after, kept_before + kBlock / 4)
        << "free memory malloc keeps: " << kept_before << " bytes before, " << kept_after << " after";
}

}  // namespace
