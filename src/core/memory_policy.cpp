#include "core/memory_policy.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace orvel {

void return_large_buffers_to_the_system() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // Setting the value, even to the default, is what turns the raising off.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void keep_memory_in_small_pages() {
#if defined(PR_SET_THP_DISABLE)
    // Fails only on kernels older than 3.15, which have no huge pages to refuse.
    (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
#endif
}

void use_the_systems_pages() {
#if defined(PR_SET_THP_DISABLE)
    (void)prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
#endif
}

}  // namespace orvel
