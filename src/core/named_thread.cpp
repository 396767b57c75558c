/*
 * Names the calling thread through pthreads.
 */
#include "core/named_thread.h"

#include <pthread.h>

#include <string>

namespace orvel {

void set_current_thread_name(std::string_view name) {
    // A copy, since a string_view need not end in a null.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace orvel
