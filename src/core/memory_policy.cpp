#include "core/memory_policy.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace orvel {

void return_large_buffers_to_the_system() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // Setting the value, even to the default, is what turns the raising off.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace orvel
