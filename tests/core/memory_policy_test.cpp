#include "core/memory_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

// x264 asks for huge pages for its pictures; a huge page is resident whole once one byte of it is
// touched. The program's memory must grow only by the pages it touches.
TEST(MemoryPolicy, MemoryAskedForInHugePagesGrowsOnlyByThePagesTouched) {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string modes((std::istreambuf_iterator<char>(setting)), std::istreambuf_iterator<char>());
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "this system gives no huge pages at all";
    orvel::keep_memory_in_small_pages();

    constexpr size_t kHuge = 2 << 20, kPages = 2 * kHuge;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, kPages + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
    ASSERT_EQ(::madvise(block, kPages, MADV_HUGEPAGE), 0);
    block[0] = 1;
    block[kHuge] = 1;
    std::vector<unsigned char> resident(kPages / page);
    ASSERT_EQ(::mincore(block, kPages, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }), 2)
        << "pages resident after touching two bytes " << kHuge << " apart";
    ::munmap(mapped, kPages + kHuge);
}

}  // namespace
